#!/usr/bin/python3
# Stand-in for the installation tool chain's scripts that answer from a table
# (get_rpms.py, pkg_hook.py, install-functions.py): installed under each of
# those names, it records every call and prints the answer the test set.
#
#   $INSTALL_TOOLS_RECORD (default /tmp/install-tools.record): one line per call,
#     "<tool> <arguments joined by blanks>".
#   $INSTALL_TOOLS_ANSWERS (default /tmp/install-tools.answers): lines
#     "<tool> <arguments joined by blanks>\t<exit code>\t<output>", where the
#     output's "\n" stands for a line break. The first line whose words match the
#     call exactly answers it; a call without a line prints nothing and exits 0.
#
# install-functions.py answers these calls itself when the table has no line:
# get_platform_name prints $PLATFORM_NAME; get_installed_rpm_list prints the
# installed packages as NAME-VERSION-RELEASE words on one line;
# check_iso_isgiso IMAGE prints 12345 unless the image holds /giso_info.txt
# (then 1); get_giso_rpm_path FILE prints the number of a "GISO_LAYOUT: N" line
# of FILE (exit 1 without one); check_rpm_supports_custom_tags RPM prints 1 when
# the package's GROUP carries custom tags ("<group>,Key:value;"), else 0;
# get_rpm_release RPM prints the package's release ("failed" when rpm cannot
# read it).
import os
import subprocess
import sys


def main(argv):
    tool = os.path.basename(argv[0])
    call = " ".join([tool] + argv[1:])
    with open(os.environ.get("INSTALL_TOOLS_RECORD", "/tmp/install-tools.record"), "a") as f:
        f.write(call + "\n")
    try:
        with open(os.environ.get("INSTALL_TOOLS_ANSWERS", "/tmp/install-tools.answers")) as f:
            for line in f.read().splitlines():
                parts = line.split("\t")
                if len(parts) == 3 and parts[0] == call:
                    sys.stdout.write(parts[2].replace("\\n", "\n"))
                    return int(parts[1])
    except OSError:
        pass
    if tool == "install-functions.py" and argv[1:] == ["get_platform_name"]:
        print(os.environ.get("PLATFORM_NAME", ""))
    elif tool == "install-functions.py" and len(argv) == 3 and argv[1] == "check_iso_isgiso":
        info = subprocess.run(["isoinfo", "-R", "-i", argv[2], "-x", "/giso_info.txt"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        print("1" if info else "12345")
    elif tool == "install-functions.py" and len(argv) == 3 and argv[1] == "get_giso_rpm_path":
        try:
            with open(argv[2]) as f:
                for line in f:
                    if line.startswith("GISO_LAYOUT:"):
                        print(line.split(":", 1)[1].strip())
                        return 0
        except OSError:
            pass
        return 1
    elif tool == "install-functions.py" and len(argv) == 3 and argv[1] in (
            "check_rpm_supports_custom_tags", "get_rpm_release"):
        q = "%{GROUP}" if argv[1] == "check_rpm_supports_custom_tags" else "%{RELEASE}"
        r = subprocess.run(["rpm", "-qp", "--qf", q, "--", argv[2]],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = r.stdout.decode()
        if argv[1] == "get_rpm_release":
            print(out if r.returncode == 0 and out else "failed")
        else:
            print("1" if "," in out and ":" in out else "0")
    elif tool == "install-functions.py" and argv[1:] == ["get_installed_rpm_list"]:
        out = subprocess.run(["rpm", "-qa", "--qf", "%{NAME}-%{VERSION}-%{RELEASE} "],
                             stdout=subprocess.PIPE).stdout.decode()
        print(out.strip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
