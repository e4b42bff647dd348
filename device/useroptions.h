#pragma once
// The audio interface's user options: the device image type, the option words
// in its last row and the configuration word built from the options page.

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The device image: 16 rows of 16 words, sent row after row, each word little-endian.
using TUSER_OPTIONS = uint32_t[16][16];
using PUSER_OPTIONS = TUSER_OPTIONS *;
inline constexpr std::size_t USER_OPTIONS_IMAGE_SIZE = sizeof(TUSER_OPTIONS);
static_assert(USER_OPTIONS_IMAGE_SIZE == 1024);

// Row of the option words and their columns.
inline constexpr int USER_OPTIONS = 15;
inline constexpr int UO_CONFIG_BITS = 10;
inline constexpr int UO_DSD_CHANNELS = 11;
inline constexpr int UO_EVENT_MODE = 12;
inline constexpr int UO_STARTUP_DELAY = 13;
inline constexpr int UO_MCLK_INPUT = 14;

// Values of the option words.
inline constexpr uint32_t UO_EVENT_SYNC = 0;
inline constexpr uint32_t UO_EVENT_ASYNC = 1;
inline constexpr uint32_t UO_CHANNELS_SWAP = 1;

// Byte offset of word [row][column] in the image.
constexpr std::size_t UserOptionsWordOffset(int row, int column) { return 64u * row + 4u * column; }

// Bits of the configuration word; bits 0-4 and 16-31 come only from "Bit Offset".
inline constexpr uint32_t UO_BIT_MCLK_DIV2 = 0x20;
inline constexpr uint32_t UO_BIT_MCLK_DIV4 = 0x40;
inline constexpr uint32_t UO_BIT_SLAVE_MODE = 0x80;
inline constexpr uint32_t UO_BIT_WORD_16 = 0x100;
inline constexpr uint32_t UO_BIT_DSD_SWAP = 0x200;
inline constexpr uint32_t UO_BIT_LEFT_JUSTIFIED = 0x400;
inline constexpr uint32_t UO_BIT_RIGHT_JUSTIFIED = 0x800;
inline constexpr uint32_t UO_BIT_PIN1_SELECTOR = 0x1000;
inline constexpr uint32_t UO_BIT_PIN11_SELECTOR = 0x2000;
inline constexpr uint32_t UO_BIT_PCM_SWAP = 0x4000;
inline constexpr uint32_t UO_BIT_WORD_24 = 0x8000;
inline constexpr uint32_t UO_BIT_STARTUP_DELAY = 0x20000;
inline constexpr uint32_t UO_BIT_ENABLE_FUNCTIONS = 0x40000;

// Items of the page's radio groups, in order.
inline constexpr std::array<const char *, 3> kPrescalerItems{"MCLK /1", "MCLK /2", "MCLK /4"};
inline constexpr std::array<const char *, 3> kWordLengthItems{"32 bit (64fs)", "24 bit (64fs)", "16 bit (32fs)"};
inline constexpr std::array<const char *, 3> kStreamFormatItems{"I2S", "Left justified", "Right justified"};
inline constexpr std::array<const char *, 2> kPin1MapItems{"USB Plugged", "22.5792Mhz selector"};
inline constexpr std::array<const char *, 2> kPin11MapItems{"MUTE ", "24.576 Mhz selector"};

// The options page as plain values. Radio groups hold the selected item's
// index (-1: none selected); "Disable DoP detector" sets nothing and is left out.
struct UserOptions {
    int prescaler = 0;
    int wordLength = 0;
    int streamFormat = 0;
    int pin1Map = 0;
    int pin11Map = 0;
    bool slaveMode = false;       // SlaveModeChk1
    bool pcmSwap = false;         // PCMSwapChk1
    bool dsdSwap = false;         // DSDSwapChk1
    bool startupDelay = false;    // StartupDelayChk1
    bool enableFunctions = false; // EnableF0F1F2F3Chk1
    QString bitOffset = QStringLiteral("0"); // "Bit Offset"
};

// The ten stored options, in the order they are written to and read from the
// settings file. itemCount is the radio group's number of items, 0 for a check box.
struct UserOptionKey {
    const char *name;
    int itemCount;
};
inline constexpr std::array<UserOptionKey, 10> kUserOptionKeys{{
    {"Prescaler", 3},
    {"WordLength", 3},
    {"StreamFormat", 3},
    {"SlaveMode", 0},
    {"PCMSwap", 0},
    {"DSDSwap", 0},
    {"StartupDelay", 0},
    {"EnableFunctions", 0},
    {"Pin1Map", 2},
    {"Pin11Map", 2},
}};
using StoredOptionValues = std::array<int, kUserOptionKeys.size()>;

// The page's state as the ten stored integers (1 for a ticked box, 0 for a clear one).
StoredOptionValues StoredValuesOf(const UserOptions &options);

// A stored value the page cannot take: a radio-group index below -1 or past its
// last item. Returns the message naming key and value, or an empty text when the value is fine.
QString StoredOptionProblem(const UserOptionKey &key, int value);

// The stored value the page applies: out-of-range radio values give the default 0.
int UsableStoredOption(const UserOptionKey &key, int value);

// Options from the stored integers ("Bit Offset" stays "0"). Each unusable value
// becomes 0 and its message is added to problems, when given.
UserOptions UserOptionsFromStored(const StoredOptionValues &values, QStringList *problems = nullptr);

// The configuration word: the bits of the controls, then the "Bit Offset"
// number OR-ed over the whole word (text that is no integer adds nothing).
uint32_t ConfigurationWord(const UserOptions &options);

// Writes the configuration word, little-endian, into word
// [USER_OPTIONS][UO_CONFIG_BITS] of the image and touches no other byte.
void CollectUserOptions(const UserOptions &options, std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image);
