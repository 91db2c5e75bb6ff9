#!/usr/bin/python3
# rpm_set_name.py IN OUT NAME: writes OUT, the package file IN with NAME as its
# header's NAME, and the header's digests made again so that rpm reads it as
# an intact package. NAME must be as long as IN's name: the header keeps its
# layout. This is how a package gets a name rpmbuild refuses (one that begins
# with '-', or holds a macro).
import hashlib
import struct
import sys

NAME, SIG_SHA1, SIG_SHA256, SIG_MD5 = 1000, 269, 273, 1004
LEAD = 96


def header(data, at):
    """(index entries, start of the data store, end of the header)."""
    if data[at:at + 3] != b"\x8e\xad\xe8":
        sys.exit("no header at %d" % at)
    count, size = struct.unpack(">II", data[at + 8:at + 16])
    entries = [struct.unpack(">iiii", data[at + 16 + 16 * i:at + 32 + 16 * i]) for i in range(count)]
    store = at + 16 + 16 * count
    return entries, store, store + size


def entry(entries, tag):
    for t, typ, offset, count in entries:
        if t == tag:
            return typ, offset, count
    sys.exit("no tag %d" % tag)


def main(src, dst, name):
    data = bytearray(open(src, "rb").read())
    sig, sig_store, sig_end = header(data, LEAD)
    main_at = sig_end + (8 - sig_end % 8) % 8
    entries, store, end = header(data, main_at)
    _, offset, _ = entry(entries, NAME)
    at = store + offset
    old_end = data.index(0, at)
    new = name.encode()
    if len(new) != old_end - at or 0 in new:
        sys.exit("the new name must be as long as %r" % bytes(data[at:old_end]))
    data[at:old_end] = new
    head = bytes(data[main_at:end])
    for tag, text in ((SIG_SHA1, hashlib.sha1(head).hexdigest()), (SIG_SHA256, hashlib.sha256(head).hexdigest())):
        _, off, _ = entry(sig, tag)
        data[sig_store + off:sig_store + off + len(text)] = text.encode()
    _, off, _ = entry(sig, SIG_MD5)
    data[sig_store + off:sig_store + off + 16] = hashlib.md5(bytes(data[main_at:])).digest()
    open(dst, "wb").write(bytes(data))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: rpm_set_name.py IN OUT NAME")
    main(sys.argv[1], sys.argv[2], sys.argv[3])
