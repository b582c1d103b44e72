// Photos decoded as a sweep passes them: what a decode proved is what
// carving's own decode of the same bytes proves, start by start.
#include "carve/decodeahead.h"
#include "platform/volumesource.h"
#include "support/formatfiles.h"
#include "support/mtoolsimage.h"
#include "verify/formats.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace testsupport;

namespace {

constexpr std::uint64_t cluster = 4096;

verify::RECALL decodeof(const QByteArray& photo)
{
    verify::RECALL r;
    verify::readjpeg(verify::bytes(reinterpret_cast<const unsigned char*>(photo.constData()), std::size_t(photo.size())),
                     0, &r);
    return r;
}

}  // namespace

TEST(DecodeAhead, ProvesWhatCarvingsDecodeProvesOfEachStart)
{
    QTemporaryDir tmp;
    const QByteArray a = formatfile(QStringLiteral("jpg"), tmp.path(), 1);
    const QByteArray b = formatfile(QStringLiteral("pjpg"), tmp.path(), 2);
    const QByteArray c = formatfile(QStringLiteral("exifjpg"), tmp.path(), 3);
    ASSERT_FALSE(a.isNull() || b.isNull() || c.isNull()) << lasterror();
    // a, then b right after it, a PDF start, c across the sweep's first
    // block end, and the first half of a last.
    const auto up = [](std::uint64_t n) { return (n + cluster - 1) / cluster * cluster; };
    const std::uint64_t atb = up(std::uint64_t(a.size()));
    const std::uint64_t atpdf = atb + up(std::uint64_t(b.size()));
    const std::uint64_t atc = SWEEP::blockbytes - 2 * cluster;
    const std::uint64_t atcut = atc + up(std::uint64_t(c.size()));
    ASSERT_LT(atpdf + cluster, atc);
    QByteArray card(qsizetype(atcut + cluster + up(std::uint64_t(a.size()))), '\0');
    card.replace(0, a.size(), a);
    card.replace(qsizetype(atb), b.size(), b);
    card.replace(qsizetype(atpdf), 8, "%PDF-1.4");
    card.replace(qsizetype(atc), c.size(), c);
    card.replace(qsizetype(atcut), a.size() / 2, a.left(a.size() / 2));
    QFile f(tmp.filePath(QStringLiteral("card.img")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(card) == card.size());
    f.close();

    platform::volhandle h = platform::openpath(f.fileName());
    ASSERT_NE(h, platform::invalidhandle());
    carve::STARTMAP starts;
    carve::CARVEAREA area;
    area.disk.bytespersector = 512;
    area.disk.sectorspercluster = cluster / 512;
    area.clusters = std::uint64_t(card.size()) / cluster;
    // The second photo is a live file's: never carved, never decoded ahead.
    const std::uint64_t live = atb / cluster;
    area.taken = [live](std::uint64_t lcn) { return lcn == live; };
    carve::DECODEAHEAD ahead(starts, area);
    SWEEP sweep(h, std::uint64_t(card.size()));
    sweep.add(&starts);
    sweep.add(&ahead);
    while (sweep.step()) {
    }
    ahead.ended();
    // Three photo starts carving may judge; taken before its decode began,
    // a start is dropped, so the test waits for all three.
    for (int waited = 0; ahead.decoded() < 3 && waited < 600; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(ahead.decoded(), 3u);

    for (const auto& [at, photo] : {std::pair{std::uint64_t(0), a}, {atb, QByteArray()}, {atc, c}}) {
        const carve::DECODEAHEAD::PROVED p = ahead.take(at);
        if (photo.isNull()) {
            EXPECT_EQ(p.end, 0u) << "live at " << at;
            continue;
        }
        const verify::RECALL own = decodeof(photo);
        ASSERT_NE(own.end, 0u) << "at " << at;
        EXPECT_EQ(p.end, own.end) << "at " << at;
        EXPECT_EQ(p.spent, own.spent) << "at " << at;
    }
    // Cut short: nothing proved. Each is told once.
    EXPECT_EQ(ahead.take(atcut).end, 0u);
    EXPECT_EQ(ahead.take(atc).end, 0u);
    EXPECT_EQ(ahead.taken(), 2u);
    platform::closesource(h);
}
