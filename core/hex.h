#pragma once

#include <QString>
#include <cstdint>

// The message of every rejected number text.
inline constexpr const char *kInvalidHexMessage = "Please insert a valid Hex Value";

// Parses an optional sign followed by "$" and hex digits or by decimal digits
// (after trimming blanks and control characters). "0x"/"0X" is accepted in
// place of "$" directly after the sign. Returns false on any syntax or range error.
bool TryStrToInt(const QString &text, int32_t &value);

// "0x"-prefixed hexadecimal or decimal text to a signed 32-bit value; every
// "0x" anywhere in the text stands for "$". Throws CalderError(kInvalidHexMessage).
int32_t HexToInt(const QString &hex);

// "0x" (or "-0x") and the fewest upper-case hex digits of the magnitude.
QString IntToHex(int32_t value);

// At least `digits` upper-case hex digits, zero-padded, no prefix (register
// values and addresses in messages: "0008001A").
QString PaddedHex(uint32_t value, int digits = 8);
