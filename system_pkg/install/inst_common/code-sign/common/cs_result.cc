// Result codes of code signing and their texts.
#include "code_sign.h"
#include "common/cs_api.h"

extern "C" {

// The result code is the index, so the order of the texts is part of the contract. Codes 11 and 12
// carry the same text, so the text alone cannot tell them apart. An entry left out at the end
// would be a null pointer, since the array length is fixed by CS_RESULT_CODES.
const char* const code_sign_error_strings[CS_RESULT_CODES] = {
    "No error",
    "General failure",
    "Invalid input parameters",
    "Unable to allocate memory",
    "Failure opening the file",
    "Failure reading the file",
    "Failed to find issuer Certificate",
    "Failed to read Certificate validity time",
    "Certificate validity time expired",
    "Failed to get Certificate revocation status",
    "Certificate has been revoked",
    "Failed to get public key from Certificate",
    "Failed to get public key from Certificate",
    "Certificate verification failed",
    "Digital signature verification failure",
    "Invalid signature offset",
    "CRL not found",
    "Failed to find issuer Certificate for CRL",
    "CRL validity check failed",
    "CRL verification failed",
};

int32_t cs_debug = 0;
int32_t pki_request_type = 0;

// The code is unsigned, so a negative value passed in becomes a very large one and fails the bound
// check.
const char* code_sign_decode_error_string(uint32_t code) {
  return cs::Guarded<const char*>("Unknown error code", [&] {
    return code < CS_RESULT_CODES ? code_sign_error_strings[code] : "Unknown error code";
  });
}

}  // extern "C"
