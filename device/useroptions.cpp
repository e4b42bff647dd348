#include "useroptions.h"

#include "core/hex.h"

#include <QtEndian>

StoredOptionValues StoredValuesOf(const UserOptions &o)
{
    // Same order as kUserOptionKeys.
    return {o.prescaler,
            o.wordLength,
            o.streamFormat,
            o.slaveMode ? 1 : 0,
            o.pcmSwap ? 1 : 0,
            o.dsdSwap ? 1 : 0,
            o.startupDelay ? 1 : 0,
            o.enableFunctions ? 1 : 0,
            o.pin1Map,
            o.pin11Map};
}

QString StoredOptionProblem(const UserOptionKey &key, int value)
{
    if (key.itemCount == 0 || (value >= -1 && value < key.itemCount)) return {};
    return QStringLiteral("Invalid value %1 for USER_OPTIONS/%2 in \"lunivo.ini\" (allowed -1 to %3); using 0")
        .arg(value)
        .arg(QString::fromLatin1(key.name))
        .arg(key.itemCount - 1);
}

int UsableStoredOption(const UserOptionKey &key, int value)
{
    return StoredOptionProblem(key, value).isEmpty() ? value : 0;
}

UserOptions UserOptionsFromStored(const StoredOptionValues &values, QStringList *problems)
{
    StoredOptionValues v{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const QString problem = StoredOptionProblem(kUserOptionKeys[i], values[i]);
        if (!problem.isEmpty() && problems) problems->append(problem);
        v[i] = UsableStoredOption(kUserOptionKeys[i], values[i]);
    }
    UserOptions o;
    o.prescaler = v[0];
    o.wordLength = v[1];
    o.streamFormat = v[2];
    o.slaveMode = v[3] != 0;
    o.pcmSwap = v[4] != 0;
    o.dsdSwap = v[5] != 0;
    o.startupDelay = v[6] != 0;
    o.enableFunctions = v[7] != 0;
    o.pin1Map = v[8];
    o.pin11Map = v[9];
    return o;
}

uint32_t ConfigurationWord(const UserOptions &o)
{
    uint32_t word = 0;
    if (o.prescaler == 1) word |= UO_BIT_MCLK_DIV2;
    if (o.prescaler == 2) word |= UO_BIT_MCLK_DIV4;
    if (o.slaveMode) word |= UO_BIT_SLAVE_MODE;
    // 24 bit is bit 15 and 16 bit is bit 8: the device's order, not the items'.
    if (o.wordLength == 1) word |= UO_BIT_WORD_24;
    if (o.wordLength == 2) word |= UO_BIT_WORD_16;
    if (o.dsdSwap) word |= UO_BIT_DSD_SWAP;
    if (o.streamFormat == 1) word |= UO_BIT_LEFT_JUSTIFIED;
    if (o.streamFormat == 2) word |= UO_BIT_RIGHT_JUSTIFIED;
    if (o.pin1Map == 1) word |= UO_BIT_PIN1_SELECTOR;
    if (o.pin11Map == 1) word |= UO_BIT_PIN11_SELECTOR;
    if (o.pcmSwap) word |= UO_BIT_PCM_SWAP;
    if (o.startupDelay) word |= UO_BIT_STARTUP_DELAY;
    if (o.enableFunctions) word |= UO_BIT_ENABLE_FUNCTIONS;

    // The offset goes over the whole word unchecked; a negative number sets its two's complement bits.
    int32_t offset = 0;
    if (TryStrToInt(o.bitOffset, offset)) word |= static_cast<uint32_t>(offset);
    return word;
}

void CollectUserOptions(const UserOptions &options, std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image)
{
    qToLittleEndian<uint32_t>(ConfigurationWord(options),
                              image.data() + UserOptionsWordOffset(USER_OPTIONS, UO_CONFIG_BITS));
}
