#!/usr/bin/bash
# Stand-in for the script that gathers compatibility metadata (XML files):
#   instcommon_rpm.sh LATEST_FILE DIR OUT             copies DIR/*.xml into OUT
#   instcommon_rpm.sh COMPAT_FILES_FRM_ISO IMAGE OUT  writes OUT/<image name>.xml
#   instcommon_rpm.sh COMPAT_FILES_FRM_NON_ISO FILE OUT  writes OUT/<file name>.xml
# Each call is recorded as "instcommon_rpm.sh <arguments joined by blanks>" in
# $INSTALL_TOOLS_RECORD (default /tmp/install-tools.record). It prints one line
# on standard output and one on standard error. INSTCOMMON_RPM_EXIT_<MODE>=N
# makes that mode exit with N after its output.
printf '%s\n' "instcommon_rpm.sh $*" >>"${INSTALL_TOOLS_RECORD:-/tmp/install-tools.record}"
mode=$1 src=$2 out=$3
case "$mode" in
  LATEST_FILE)
    n=0
    for f in "$src"/*.xml; do
      [ -e "$f" ] || continue
      cp -- "$f" "$out/" && n=$((n + 1))
    done
    echo "copied $n installed metadata files"
    ;;
  COMPAT_FILES_FRM_ISO | COMPAT_FILES_FRM_NON_ISO)
    name=${src##*/}
    printf '<compat source="%s"/>\n' "$src" >"$out/$name.xml" || exit 3
    echo "extracted metadata of $name"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "$mode finished" >&2
var="INSTCOMMON_RPM_EXIT_$mode"
exit "${!var:-0}"
