#!/usr/bin/python3
# Stand-in for the image-metadata hint tool. The image YAML it reads is a flat
# "key: value" file; the keys it serves:
#   x86_64_archs: <words>      printed by -x (nothing when absent)
#   arm_archs: <words>         printed by -m (nothing when absent)
#   giso_label: <text>         printed by -g -a as "GISO Label: <text>"
# Any other option set prints the file's lines whose key matches -v VM, or the
# whole file. A missing or unreadable file exits 1.
import sys


def main(argv):
    path, opts, vm = None, set(), None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "-f" and i + 1 < len(argv):
            path = argv[i + 1]
            i += 2
            continue
        if a == "-v" and i + 1 < len(argv):
            vm = argv[i + 1]
            i += 2
            continue
        opts.add(a)
        i += 1
    if path is None:
        print("usage: provides_hint.py -f FILE [-x|-m|-g -a|-v VM]", file=sys.stderr)
        return 2
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as e:
        print("provides_hint.py: %s" % e, file=sys.stderr)
        return 1
    keys = {}
    for line in lines:
        key, sep, value = line.partition(":")
        if sep:
            keys[key.strip()] = value.strip()
    if "-x" in opts:
        print(keys.get("x86_64_archs", ""))
    elif "-m" in opts:
        print(keys.get("arm_archs", ""))
    elif "-g" in opts:
        print("GISO Label: %s" % keys.get("giso_label", "__None__"))
    elif vm is not None:
        for line in lines:
            if line.startswith(vm):
                print(line)
    else:
        print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
