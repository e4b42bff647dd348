// Writes the demo firmware depot: sample OEM configurations and plain sample
// images (a CPU image with a real Cortex-M3 vector table, a CPLD image and an
// FPGA block). The build enciphers the images with the build's passphrase.

#include "sim/demofirmware.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <cstdio>

namespace {

void put32(QByteArray &image, int offset, quint32 value)
{
    if (image.size() < offset + 4) image.resize(offset + 4, '\0');
    qToLittleEndian<quint32>(value, image.data() + offset);
}

void put16(QByteArray &image, int offset, quint16 value)
{
    if (image.size() < offset + 2) image.resize(offset + 2, '\0');
    qToLittleEndian<quint16>(value, image.data() + offset);
}

// USB string descriptor of an ASCII text.
void putString(QByteArray &image, int offset, const char *text)
{
    const QByteArray t(text);
    QByteArray d;
    d.append(char(2 * t.size() + 2));
    d.append(char(3));
    for (char c : t) {
        d.append(c);
        d.append('\0');
    }
    if (image.size() < offset + d.size()) image.resize(offset + d.size(), '\0');
    image.replace(offset, d.size(), d);
}

// A flash image for the microcontroller: vector table at 0x80000, a reset
// handler that spins, the module maker's USB identity where the map points.
QByteArray cpuImage(int size, quint32 version)
{
    QByteArray image(size, '\0');
    const quint32 flash = 0x80000;
    put32(image, 0, 0x20008000);             // initial stack pointer (top of SRAM0)
    put32(image, 4, flash + 0x101);          // reset handler, Thumb
    for (int v = 2; v < 16; ++v) put32(image, 4 * v, flash + 0x105); // default handler
    put16(image, 0x100, 0xE7FE);             // reset: b .
    put16(image, 0x104, 0xE7FE);             // default: b .
    put32(image, 0x108, version);
    putString(image, demofw::kManufacturerOffset, "Calder Demo");
    putString(image, demofw::kManufacturer10Offset, "Calder Demo FS");
    putString(image, demofw::kProductOffset, "Calder USB Audio 2.0");
    putString(image, demofw::kProduct10Offset, "Calder USB Audio 1.0");
    put16(image, demofw::kVidOffset, 0x16d0);  // VID
    put16(image, demofw::kPidOffset, 0x0e3b);  // PID
    put16(image, 0x304, 0x16d0);             // VID full speed
    put16(image, 0x306, 0x0e3c);             // PID full speed
    put16(image, 0x308, 250);                // bus power, 2 mA units
    put16(image, 0x30A, 4);                  // feedback interval exponent
    put16(image, 0x30C, 0xC0);               // bmAttributes
    put16(image, 0x30E, 0xC0);               // bmAttributes, second copy
    for (int i = 0x400; i < size; ++i) image[i] = char((i * 131 + version) & 0xFF); // filler "code"
    return image;
}

QByteArray fpgaBlock(int size)
{
    QByteArray block(size, '\0');
    put32(block, 0, 0x20008000);
    put32(block, 4, 0x88000 + 0x101);        // the block's own start-up code
    // Start-up code: jump to the CPU's start address, which the tool keeps at 0x88004.
    put16(block, 0x100, 0x4801);             // ldr r0, [pc, #4]  (the word at 0x108)
    put16(block, 0x102, 0x6800);             // ldr r0, [r0]
    put16(block, 0x104, 0x4700);             // bx r0
    put16(block, 0x106, 0xBF00);             // nop
    put32(block, 0x108, 0x88004);
    for (int i = 0x340; i < size; ++i) block[i] = char((i * 7) & 0xFF);
    return block;
}

const char *kConfig = R"(; Demo OEM configuration served by the demo firmware depot.
[list]
Demo CPU 1.18=demo_cpu_118.bin.enc
Demo CPU 1.17=demo_cpu_117.bin.enc

[xc2c64a]
Demo CPLD 2.0=demo_cpld_20.bin.enc

[ice40]
Demo CPLD 2.0=demo_fpga_20.bin

[Options]
FlatCpu=1
cpldon=1
bitson=1
i2con=1
parmson=1

[Demo CPU 1.18]
Description=Demo CPU firmware 1.18 for the simulated module
Manufacturer=0x200
Manufacturer10=0x240
DeviceName=0x280
DeviceName10=0x2C0
VID=0x300
PID=0x302
VID10=0x304
PID10=0x306
FeedBack=0x308
FeedBack1=0x30A
FeedBack2=0x30C
FeedBack3=0x30E

[Demo CPU 1.17]
Description=Demo CPU firmware 1.17 for the simulated module

[Demo CPLD 2.0]
Description=When Done Unplug - Replug Wait 3 seconds - Unplug Replug and FLASH CPU
)";

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        std::fprintf(stderr, "make_depot: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_depot OUTDIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    const QString d = out + u'/';
    bool ok = true;
    // The same configuration under the default and the sandbox identifiers.
    ok &= writeFile(d + "config_oem.ini", kConfig);
    ok &= writeFile(d + "lunivo.ini", kConfig);
    ok &= writeFile(d + "demo_cpu_118.bin", cpuImage(8 * 1024, 0x0118));
    ok &= writeFile(d + "demo_cpu_117.bin", cpuImage(6 * 1024, 0x0117));
    // The CPLD firmware runs on the microcontroller, programs the CPLD and hands back to the boot monitor.
    QByteArray cpld = cpuImage(2 * 1024, 0x0200);
    put32(cpld, demofw::kKindOffset, demofw::kKindCpldUpdater);
    ok &= writeFile(d + "demo_cpld_20.bin", cpld);
    ok &= writeFile(d + "demo_fpga_20.bin", fpgaBlock(4 * 1024));
    return ok ? 0 : 1;
}
