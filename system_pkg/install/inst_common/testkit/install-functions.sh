# Stand-in for the installation-script library that the install libraries
# source ("source /opt/vexil/tessarin/bin/install-functions.sh; <function> ...").
# Tests install it in a private mount namespace. Every call is recorded, one
# argument per line, so a test can see exactly which words arrived:
#
#   <function> <argument count>
#   [<argument 1>]
#   ...
#
# in $INSTALL_FUNCTIONS_RECORD (default /tmp/install-functions.record).
# INSTALL_FUNCTIONS_EXIT_<function>=N makes that function return N.
#
# Functions that answer (see each) take their answer from
# $INSTALL_FUNCTIONS_ANSWERS (default /tmp/install-functions.answers): lines
# "<function> <arguments joined by blanks>\t<exit code>\t<output>", the output's
# "\n" standing for a line break. The first line whose words match the call
# answers it; failing that, the first line "<function> *", which answers every
# call of the function (for calls whose arguments a test does not fix). A call
# without a line prints nothing and returns 0.

_if_record() {
  local rec=${INSTALL_FUNCTIONS_RECORD:-/tmp/install-functions.record}
  {
    printf '%s %d\n' "$1" $(($# - 1))
    shift
    local a
    for a in "$@"; do printf '[%s]\n' "$a"; done
  } >>"$rec"
}

# The answer of the table to the call "$@": its output in the variable
# _if_out, its exit code in _if_code; 1 when no line answers the call.
_if_lookup() {
  local file=${INSTALL_FUNCTIONS_ANSWERS:-/tmp/install-functions.answers} call="$*" any="$1 *" key code out found=""
  _if_out="" _if_code=0
  [ -f "$file" ] || return 1
  while IFS=$'\t' read -r key code out; do
    if [ "$key" = "$call" ]; then
      _if_out=${out//\\n/$'\n'} _if_code=$code
      return 0
    fi
    if [ -z "$found" ] && [ "$key" = "$any" ]; then
      _if_out=${out//\\n/$'\n'} _if_code=$code found=1
    fi
  done <"$file"
  [ -n "$found" ]
}

# Prints the table's answer to the call "$@" and returns its exit code.
_if_answer() {
  _if_lookup "$@" || return 0
  printf '%s' "$_if_out"
  return "$_if_code"
}

# Returns the forced exit code of function $1, or "" when none is set.
_if_forced() {
  local var="INSTALL_FUNCTIONS_EXIT_$1"
  printf '%s' "${!var}"
}

# clear_install_logs ARG: removes the archived install logs.
clear_install_logs() {
  _if_record clear_install_logs "$@"
  local forced; forced=$(_if_forced clear_install_logs)
  [ -n "$forced" ] && return "$forced"
  rm -f /var/log/install/*.gz
  return 0
}

# umount_staging_loc PDPATH LOCAL: unmounts the staging location (result ignored).
umount_staging_loc() {
  _if_record umount_staging_loc "$@"
  mountpoint -q -- "$2" 2>/dev/null && umount -- "$2"
  return 0
}

# compute_changed_and_deleted_files BEFORE AFTER PARAM CHANGED DELETED: the
# paths only in AFTER go to CHANGED, those only in BEFORE to DELETED.
compute_changed_and_deleted_files() {
  _if_record compute_changed_and_deleted_files "$@"
  local forced; forced=$(_if_forced compute_changed_and_deleted_files)
  [ -n "$forced" ] && return "$forced"
  comm -13 <(sort -- "$1") <(sort -- "$2") >"$4" || return 1
  comm -23 <(sort -- "$1") <(sort -- "$2") >"$5" || return 1
}

# cp_all_tes FILE FILE / cp_all_ykv FILE FILE: copy a file into the other
# domains; the stand-in only records the call.
cp_all_tes() { _if_record cp_all_tes "$@"; return 0; }
cp_all_ykv() { _if_record cp_all_ykv "$@"; return 0; }

# install_verify_disk: 0 when disk1 is mounted.
install_verify_disk() {
  _if_record install_verify_disk "$@"
  local forced; forced=$(_if_forced install_verify_disk)
  [ -n "$forced" ] && return "$forced"
  mountpoint -q /misc/disk1
}

# is_tmpfs_mounted PATH: 0 when a tmpfs is mounted at PATH, 1 when not.
is_tmpfs_mounted() {
  _if_record is_tmpfs_mounted "$@"
  local forced; forced=$(_if_forced is_tmpfs_mounted)
  [ -n "$forced" ] && return "$forced"
  awk -v p="$1" '$2 == p && $3 == "tmpfs" { found = 1 } END { exit found ? 0 : 1 }' /proc/self/mounts
}

# check_base_rpms_for_smu PKG WORD...: 0 when a WORD is a package of PKG's
# name (PKG's file name without its last two "-"-separated fields, then "-"),
# printing that word; 1 otherwise.
check_base_rpms_for_smu() {
  _if_record check_base_rpms_for_smu "$@"
  local forced; forced=$(_if_forced check_base_rpms_for_smu)
  [ -n "$forced" ] && return "$forced"
  local name=${1##*/}
  name=${name%-*}
  name=${name%-*}
  shift
  local w
  for w in "$@"; do
    case "$w" in
      "$name"-*) printf '%s\n' "$w"; return 0 ;;
    esac
  done
  return 1
}

# validate_iso IMAGE [...]: 0 when the image's iso_info.txt names no initrd
# checksum ("Initrd: <md5>") or the checksum matches boot/initrd.img; 1 when
# it does not (a corrupt image).
validate_iso() {
  _if_record validate_iso "$@"
  local forced; forced=$(_if_forced validate_iso)
  [ -n "$forced" ] && return "$forced"
  local want got
  want=$(isoinfo -R -i "$1" -x /iso_info.txt 2>/dev/null | awk '/Initrd/ { print $NF; exit }')
  [ -z "$want" ] && return 0
  got=$(isoinfo -R -i "$1" -x /boot/initrd.img 2>/dev/null | md5sum | cut -d' ' -f1)
  [ "$want" = "$got" ]
}

# extract_tar TARBALL DIR: unpacks TARBALL into DIR without its owners and
# modes; prints "Done", or "Failed" when tar fails.
extract_tar() {
  _if_record extract_tar "$@"
  local forced; forced=$(_if_forced extract_tar)
  [ -n "$forced" ] && return "$forced"
  if tar --no-same-owner --no-same-permissions -xf "$1" -C "$2" 2>/dev/null; then
    echo Done
  else
    echo Failed
  fi
}

# verify_signature RPM: checks the package's digests and signature against the
# keys of the rpm database; an unsigned package fails. Prints "Verified" or
# "Failed".
verify_signature() {
  _if_record verify_signature "$@"
  local forced; forced=$(_if_forced verify_signature)
  [ -n "$forced" ] && return "$forced"
  if rpmkeys -K --define '_pkgverify_level all' -- "$1" >/dev/null 2>&1; then
    echo Verified
  else
    echo Failed
  fi
}

# inst_get_obsoletes_from_rpm RPM FLAG FLAG: writes the table's answer (one SMU
# a line) to /tmp/obsoletes_smus_data_in_bundle; without a line the file is left
# as it is.
inst_get_obsoletes_from_rpm() {
  _if_record inst_get_obsoletes_from_rpm "$@"
  local forced; forced=$(_if_forced inst_get_obsoletes_from_rpm)
  [ -n "$forced" ] && return "$forced"
  _if_lookup inst_get_obsoletes_from_rpm "$@" || return 0
  printf '%s' "$_if_out" >/tmp/obsoletes_smus_data_in_bundle
  return "$_if_code"
}

# A function that answers from the table alone: records the call, returns
# the forced exit code when one is set, else prints the table's answer.
_if_table_call() {
  _if_record "$@"
  local forced; forced=$(_if_forced "$1")
  [ -n "$forced" ] && return "$forced"
  _if_answer "$@"
}

# The supersedence queries: inst_get_superseded_info PKG (raw words),
# inst_get_sup_display PKG WORD (a display name), inst_check_smu_superseded PKG
# ("TRUE" for yes), inst_superseded_validate_cache.
inst_get_superseded_info() { _if_table_call inst_get_superseded_info "$@"; }
inst_get_sup_display() { _if_table_call inst_get_sup_display "$@"; }
inst_check_smu_superseded() { _if_table_call inst_check_smu_superseded "$@"; }
inst_superseded_validate_cache() { _if_table_call inst_superseded_validate_cache "$@"; }

# is_file_name_sp NAME: 0 when NAME is a service pack's file name.
is_file_name_sp() { _if_table_call is_file_name_sp "$@"; }

# get_sp_rpms_from_input SP_DIR WORD PKG...: 0 when no PKG is part of a service
# pack in SP_DIR; otherwise non-zero with a text naming them.
get_sp_rpms_from_input() { _if_table_call get_sp_rpms_from_input "$@"; }

# verify_sp_symlinks: 0 when the service packs' links are whole; otherwise
# non-zero with a text naming the broken ones.
verify_sp_symlinks() { _if_table_call verify_sp_symlinks "$@"; }

# verify_sp_rpms: 0 when every SMU of the service packs is in the repository;
# otherwise non-zero with the name of the missing SMU (or service pack).
verify_sp_rpms() { _if_table_call verify_sp_rpms "$@"; }

# get_sp_name_if_sp_rpm RPM: prints the service pack that RPM belongs to, from
# the lines "<rpm file name><TAB><service pack>" of $INSTALL_FUNCTIONS_SP_RPMS;
# nothing for an RPM of no service pack.
get_sp_name_if_sp_rpm() {
  _if_record get_sp_name_if_sp_rpm "$@"
  local forced; forced=$(_if_forced get_sp_name_if_sp_rpm)
  [ -n "$forced" ] && return "$forced"
  [ -f "${INSTALL_FUNCTIONS_SP_RPMS:-}" ] || return 0
  awk -F '\t' -v f="$1" '$1 == f { print $2; exit }' "$INSTALL_FUNCTIONS_SP_RPMS"
}
