// Building the whole command stream of a full 128 KiB image: time and memory.
#include "monitor/flashprogram.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {
long maxRssKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}
} // namespace

int main()
{
    QByteArray image(int(FLASH_BANK0_SIZE), '\0');
    for (qsizetype i = 0; i < image.size(); ++i) image[i] = char(i * 13 + 5);

    const long rssBefore = maxRssKiB();
    QElapsedTimer clock;
    clock.start();
    QList<QByteArray> first = BuildFlashCommands(image);
    const double firstMs = double(clock.nsecsElapsed()) / 1e6;
    const long rssAfter = maxRssKiB();
    qsizetype bytes = 0;
    for (const auto &item : first) bytes += item.size();

    std::vector<double> runs;
    for (int i = 0; i < 50; ++i) {
        clock.restart();
        QList<QByteArray> items = BuildFlashCommands(image);
        runs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (items.size() != first.size()) return 1;
    }
    std::sort(runs.begin(), runs.end());
    std::printf("128 KiB image: %lld items, %lld bytes of commands\n", static_cast<long long>(first.size()),
                static_cast<long long>(bytes));
    std::printf("build time: first %.3f ms, median %.3f ms, min %.3f ms, max %.3f ms (target < 10 ms)\n", firstMs,
                runs[runs.size() / 2], runs.front(), runs.back());
    std::printf("peak resident memory growth during the first build: %ld KiB\n", rssAfter - rssBefore);
    return 0;
}
