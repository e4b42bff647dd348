// Fuzz target for the number parser: any text parses or is refused without
// harm, and every value survives a round trip through its text.
#include "core/errors.h"
#include "core/hex.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    int32_t value = 0;
    const bool parsed = TryStrToInt(text, value);
    bool thrown = false;
    int32_t viaHex = 0;
    try {
        viaHex = HexToInt(text);
    } catch (const CalderError &e) {
        thrown = true;
        if (e.message() != QLatin1String(kInvalidHexMessage)) std::abort();
    }
    if (parsed) {
        int32_t again = 0;
        if (!TryStrToInt(IntToHex(value), again) || again != value) std::abort();
    }
    if (!thrown && HexToInt(IntToHex(viaHex)) != viaHex) std::abort();
    if (size >= 4) {
        int32_t v;
        std::memcpy(&v, data, 4);
        if (HexToInt(IntToHex(v)) != v) std::abort();
        if (HexToInt(QString::number(v)) != v) std::abort();
    }
    return 0;
}
