/* The code-signing interface used from C through morvane: the records keep
 * their sizes and a few calls answer. */
#include <stddef.h>

#include "code_sign.h"
#include "cs_rsalib.h"

int main(void) {
  if (sizeof(rsalib_public_key) != 272 || sizeof(((RsaLibBigNum *)0)->n) != 129 * 4) return 1;
  if (sizeof(cs_blob) != 16 || offsetof(cs_blob, len) != 8) return 1;
  if (code_sign_decode_error_string(20)[0] != 'U' || code_sign_error_strings[0][0] != 'N') return 1;
  RsaLibBigNum *a = RsaLibBigNumSet(41);
  a = RsaLibBigNumAddInt(a, 1);
  const int ok = a != NULL && a->n[0] == 42 && RsaLibCountBigNumInUse == 1;
  RsaLibBigNumFree(a);
  char name[64];
  const unsigned char sha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
  const unsigned char rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  if (get_signature_alg_str_from_oid(sha512, 9, name, 64) != 1) return 1; /* the bare hash is not listed */
  if (get_signature_alg_str_from_oid(rsa, 9, name, 64) != 0 || name[0] != 'r') return 1;
  return ok && oidtestlist[0][1][0] == 's' ? 0 : 1;
}
