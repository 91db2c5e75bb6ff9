/* Code signing (exported by morvane): verification of signed images, buffers
 * and 32-bit ELF files with SHA-512 and RSA against a certificate chain (end
 * entity -> sub-CA in "/install/certs" -> root in
 * "/boot/certs/Root_Certificate_Store.bin", revocation list "/boot/certs/crl.der"),
 * the DER reader behind it, and the certificate and CRL accessors.
 *
 * Every entry point returns one of the result codes below (0 is success) and
 * reports through three append-only logs: "/tmp/Signature_verify.log" (errors,
 * warnings), "/tmp/Debug1.log" (progress) and "/tmp/Debug2.log" (details).
 * Print-outs and debug output go to standard output. The subsystem's state
 * (cs_debug, array_for_rsa, the big-number pool) is process-wide; calls are
 * serialised by one lock. */
#ifndef CODE_SIGN_H
#define CODE_SIGN_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; code_sign_error_strings holds their texts. */
#define CS_OK 0
#define CS_ERR_GENERAL 1
#define CS_ERR_INVALID_INPUT 2
#define CS_ERR_NO_MEMORY 3
#define CS_ERR_FILE_OPEN 4
#define CS_ERR_FILE_READ 5
#define CS_ERR_ISSUER_NOT_FOUND 6
#define CS_ERR_VALIDITY_READ 7
#define CS_ERR_CERT_EXPIRED 8
#define CS_ERR_REVOCATION_STATUS 9
#define CS_ERR_CERT_REVOKED 10
#define CS_ERR_SERIAL 11
#define CS_ERR_PUBLIC_KEY 12
#define CS_ERR_CERT_VERIFY 13
#define CS_ERR_SIGNATURE_VERIFY 14
#define CS_ERR_SIGNATURE_OFFSET 15
#define CS_ERR_CRL_NOT_FOUND 16
#define CS_ERR_CRL_ISSUER 17
#define CS_ERR_CRL_VALIDITY 18
#define CS_ERR_CRL_VERIFY 19
#define CS_RESULT_CODES 20

extern const char *const code_sign_error_strings[CS_RESULT_CODES];

/* Text of a result code; "Unknown error code" beyond 19. */
const char *code_sign_decode_error_string(uint32_t code);

/* Debug level shared by the subsystem (last value set). */
extern int32_t cs_debug;

/* Exported for callers that keep a request kind; the library does not use it. */
extern int32_t pki_request_type;

/* Heap bytes and their length; the owner frees data with free(). */
typedef struct cs_blob {
  uint8_t *data;
  uint32_t len;
} cs_blob;

/* Appends a hexadecimal dump ("%02x:" per byte, 16 per line) to "/tmp/Debug2.log". */
int cs_print_binary(const uint8_t *bytes, int32_t len);

/* ---- DER reader ---- */

/* Fields of a certificate: heap copies of the content octets (no tag, no length). */
typedef struct certificate_data {
  uint32_t version; /* 0 for v1, 1 for v2, 2 for v3 */
  cs_blob serial;
  cs_blob signature_algorithm; /* OBJECT IDENTIFIER content */
  cs_blob issuer;              /* Name content */
  cs_blob not_before;          /* time text */
  cs_blob not_after;
  cs_blob subject;
  cs_blob public_key_algorithm;
  cs_blob modulus; /* INTEGER content, leading zero octet included */
  cs_blob exponent;
  cs_blob signature; /* BIT STRING content after the unused-bits octet */
} certificate_data;

typedef struct crl_revoked_list {
  uint32_t count;
  cs_blob *entries; /* serial INTEGER contents */
} crl_revoked_list;

typedef struct crl_data {
  uint32_t last_update; /* seconds since the epoch, truncated to 32 bits */
  uint32_t next_update; /* 0 when the CRL has none */
  cs_blob issuer;
  cs_blob signature_algorithm;
  cs_blob signature;
  crl_revoked_list revoked;
} crl_data;

/* Parse a DER certificate or CRL. With display 0 they return a heap record
 * (release it with free_certificate_data / free_crl_data) or NULL; with
 * display non-zero they print the object on standard output and return NULL.
 * Only definite, minimal DER lengths are read; every element header must begin
 * before offset 1499 of the object. */
certificate_data *parseAsn1object(const uint8_t *der, int32_t len, int32_t display);
crl_data *parseCRL(const uint8_t *der, int32_t len, int32_t display);
int free_certificate_data(certificate_data *cert);
int free_crl_data(crl_data *crl);

/* Common name of a Name (content octets). With out non-NULL it is copied, cut
 * to size - 1 octets and NUL-terminated; with out NULL it is printed. Returns 0
 * when a common name was found, 1 otherwise. */
int getCNfromSubject(const uint8_t *name, int32_t len, char *out, int32_t size);

/* ---- Object identifiers and times ---- */

/* 20 rows of {identifier as decimal arcs separated by spaces, name}. */
extern const char oidtestlist[20][2][128];

/* Name of a known identifier (content octets); 0, or 1 when unknown. */
int get_signature_alg_str_from_oid(const uint8_t *oid, int32_t len, char *out, int32_t size);

/* UTCTime (YYMMDDhhmmssZ) or GeneralizedTime (YYYYMMDDhhmmssZ) content to
 * seconds since the epoch (UTC); 2 for a malformed time. */
int64_t cs_convert_to_time_t(const uint8_t *text, int32_t len);

/* ---- Certificate and CRL access ---- */

typedef struct crl_info {
  uint32_t last_update;
  uint32_t next_update;
  cs_blob issuer;
} crl_info;

#define PKI_NAME_ISSUER 1
#define PKI_NAME_SUBJECT 2

/* Accessors: 0, or 1 when the object cannot be parsed or an argument is
 * unusable. Every output blob is a heap copy owned by the caller. */
int pki_get_nameobj_from_cert(const uint8_t *cert, int32_t len, cs_blob *out, int32_t kind);
int pki_get_serial_from_cert(const uint8_t *cert, int32_t len, cs_blob *out);
int pki_get_validity_from_cert(const uint8_t *cert, int32_t len, int64_t *not_before, int64_t *not_after);
/* The RSA modulus without the INTEGER's leading zero octet. */
int pki_get_pubkey_from_cert(const cs_blob *cert, cs_blob *key);
/* A 64-octet heap text with the Name's common name (empty when it has none). */
int pki_convert_der_to_printable(const uint8_t *name, int32_t len, char **text);
int pki_display_cert_info(const uint8_t *cert, int32_t len, int32_t print);
int pki_display_crl_info(const uint8_t *crl, int32_t len);
int pki_get_info_from_crl(const uint8_t *crl, int32_t len, crl_info *out);
int pki_get_revoked_list_from_crl(const uint8_t *crl, int32_t len, crl_revoked_list *out);
/* 0 when the object's signature verifies with the issuer's modulus (public
 * exponent 65537), else 1. */
int pki_verify_cert_using_public_key(const uint8_t *cert, int32_t len, const uint8_t *key, int32_t key_len);
int pki_verify_crl_using_public_key(const uint8_t *crl, int32_t len, const uint8_t *key, int32_t key_len);

/* ---- Chain and key storage ---- */

/* Verifies the chain of the end-entity certificate in `path`; sets cs_debug. */
int verify_cert(const char *path, int32_t debug);

/* Reads the root store (any kind but 0) into a heap buffer the caller frees. */
uint8_t cs_platform_read_key_storage(int32_t kind, uint8_t **data, uint32_t *len);

/* ---- Images ---- */

/* The image file is signed whole; the signature file holds the signature; the
 * certificate file the end-entity certificate in DER. `unused` is ignored. */
int cs_verify_image_file(const char *image, const char *cert, const char *signature, int32_t unused);

/* Trailer form (*cert and *signature NULL on entry): the buffer is
 * S signed octets, a 256-octet signature, the DER certificate (which must fill
 * its part exactly) and S as a big-endian u32 in the last 4 octets; on success
 * heap copies of the certificate and signature are handed back.
 * Supplied form (both given with non-zero lengths): the whole buffer is signed
 * and the caller's buffers are left as they are.
 * Only the signed octets [0, S) are covered by the signature: callers must use
 * nothing else of the buffer. */
int cs_verify_image_buffer(const uint8_t *image, uint32_t size, uint8_t **cert, uint32_t *cert_len, uint8_t **signature,
                           uint32_t *signature_len, int32_t debug);

/* 32-bit ELF form: the first SHT_NOTE section with at least 260 octets after
 * its offset O holds the signature and the certificate; [0, O) is signed and
 * every other header, section and segment must lie there. Without such a note
 * the buffer is verified as by cs_verify_image_buffer. On failure the two
 * pointers are freed and set to NULL and the lengths to 0. */
int cs_verify_elf_image_buffer(const uint8_t *image, uint32_t size, uint8_t **cert, uint32_t *cert_len,
                               uint8_t **signature, uint32_t *signature_len, int32_t debug);

/* Prints a CRL (kind 2) or a certificate (any other kind) read from a file. */
int print_cert(const char *path, int32_t kind);

#ifdef __cplusplus
}
#endif
#endif
