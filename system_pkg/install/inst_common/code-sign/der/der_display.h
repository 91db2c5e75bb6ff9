// The print-out of certificates and CRLs for a person to read.
#ifndef CS_DER_DER_DISPLAY_H
#define CS_DER_DER_DISPLAY_H

#include <cstdint>
#include <span>

#include "der/der_reader.h"

namespace cs::der {

// Octets as "%02X", single spaces, rows of 16; 27 octets or more start every
// row on a new line indented by 19 spaces, shorter values stay on the line.
void PrintHex(std::span<const uint8_t> bytes);

// " name" of a known identifier, else " %x" per octet.
void PrintOid(std::span<const uint8_t> content);

// " DD/MM/YYYY hh:mm:ss GMT" of a UTCTime or GeneralizedTime, else hexadecimal.
void PrintTime(const Tlv& t);

// " name=value" per attribute and a newline; "Error reading the string" for a
// Name that does not read.
void PrintName(const Reader& name);

}  // namespace cs::der

#endif
