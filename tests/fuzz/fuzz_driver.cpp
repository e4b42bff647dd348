// Runs a fuzz target without libFuzzer: replays every file of the seed
// folders, then a number of inputs made by mutating the seeds at random
// (a fixed seed, so a failure can be replayed). A target aborts on a broken
// property; the sanitizer build catches memory errors.
//
//   driver [--runs N] [--seed S] [--max-len L] FOLDER...

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// The input being run, written out when the target aborts so that it can be replayed.
const QByteArray *g_current = nullptr;

void onAbort(int sig)
{
    if (g_current) {
        if (FILE *f = std::fopen("fuzz-failure-input", "wb")) {
            std::fwrite(g_current->constData(), 1, size_t(g_current->size()), f);
            std::fclose(f);
        }
        const char note[] = "fuzz driver: the failing input is in ./fuzz-failure-input\n";
        (void)!::write(2, note, sizeof note - 1);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

int run(const QByteArray &input)
{
    g_current = &input;
    return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
}

// Bytes that matter to the parsers, picked more often than others.
constexpr char kInteresting[] = {'\0', '\n', '\r', '[', ']', '=', ';', '#', ' ', '\t', '0', 'x', 'X', '$', '-', '+',
                                 'F', '9', '\x7f', '\xff', '\xef', '\xbb', '\xbf'};

QByteArray mutate(QByteArray s, const std::vector<QByteArray> &corpus, std::mt19937_64 &rng, int maxLen)
{
    auto pick = [&](size_t n) { return size_t(rng() % std::max<size_t>(n, 1)); };
    auto byte = [&]() -> char {
        return (rng() & 1) ? kInteresting[pick(sizeof kInteresting)] : char(rng() & 0xFF);
    };
    const int steps = 1 + int(rng() % 8);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 6) {
        case 0: // flip a bit
            if (!s.isEmpty()) s[qsizetype(pick(size_t(s.size())))] ^= char(1u << (rng() % 8));
            break;
        case 1: // insert a byte
            s.insert(qsizetype(pick(size_t(s.size()) + 1)), byte());
            break;
        case 2: // remove a run
            if (!s.isEmpty()) s.remove(qsizetype(pick(size_t(s.size()))), qsizetype(1 + rng() % 8));
            break;
        case 3: // overwrite a byte
            if (!s.isEmpty()) s[qsizetype(pick(size_t(s.size())))] = byte();
            break;
        case 4: { // splice a piece of another seed
            const QByteArray &o = corpus[pick(corpus.size())];
            if (!o.isEmpty()) {
                const qsizetype from = qsizetype(pick(size_t(o.size())));
                s.insert(qsizetype(pick(size_t(s.size()) + 1)), o.mid(from, qsizetype(1 + rng() % 32)));
            }
            break;
        }
        default: // duplicate a run
            if (!s.isEmpty()) {
                const qsizetype from = qsizetype(pick(size_t(s.size())));
                s.insert(from, s.mid(from, qsizetype(1 + rng() % 16)));
            }
        }
    }
    return s.left(maxLen);
}

} // namespace

int main(int argc, char **argv)
{
    long runs = 10000;
    unsigned long long seed = 12345;
    int maxLen = 4096;
    QStringList folders;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::atol(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--max-len" && i + 1 < argc) maxLen = std::atoi(argv[++i]);
        else folders << QString::fromLocal8Bit(a);
    }
    std::vector<QByteArray> corpus;
    for (const QString &folder : folders) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            if (!f.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(f.fileName()));
                return 2;
            }
            corpus.push_back(f.readAll());
        }
    }
    if (corpus.empty()) corpus.push_back(QByteArray());

    std::signal(SIGABRT, onAbort);
    std::signal(SIGSEGV, onAbort);
    const auto t0 = std::chrono::steady_clock::now();
    for (const QByteArray &seedInput : corpus) run(seedInput);
    std::mt19937_64 rng(seed);
    for (long i = 0; i < runs; ++i) {
        const QByteArray input = (rng() % 16 == 0) ? QByteArray() : corpus[size_t(rng() % corpus.size())];
        run(mutate(input, corpus, rng, maxLen));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%zu seeds and %ld mutated inputs in %.0f ms, no failure\n", corpus.size(), runs, ms);
    return 0;
}
