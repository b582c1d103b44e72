// Carving a quick-formatted FAT32 card whose free clusters begin with
// false PDF starts (a header at every cluster, or a few bare headers in
// noise, none with an end of its own before the real PDF's): the real
// files after them (a photo, a PDF, a stored ZIP read on past the window)
// come back whole, and what the false starts make carving read stays
// within the work allowed to failed starts.
#include "run/opensource.h"
#include "run/run.h"
#include "support/cardimage.h"
#include "support/formatfiles.h"
#include "support/mtoolsimage.h"
#include "support/skip.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace testsupport;

namespace {

class QuietEvents : public RUNEVENTS {
public:
    void showwarning(const QString&) override {}
    void showinformation(const QString&) override {}
    void addvolumeitem(const platform::VolumeSource&) override {}
    void setstatuslines(const QString&, const QString&, const QString&) override {}
    void setbuttontext(const QString&) override {}
};

struct STORM {
    const char* name;
    int every;        // a false start every that many clusters of the first stormclusters
    bool noise;       // the clusters between them hold noise, else zeros
};

constexpr std::uint64_t cardbytes = 160u << 20;
constexpr std::uint64_t stormclusters = 8192;

class CarveStorm : public ::testing::TestWithParam<STORM> {};

// Carving's counts once a carving-only run of image is over.
carve::CARVECOUNTS carveonly(const QString& image, const QString& out)
{
    QDir().mkpath(out);
    QuietEvents events;
    RUN run(events);
    platform::setblockdevicesenabled(false);
    platform::setimagefiles({image});
    carve::CARVECOUNTS counts;
    if (run.engine().getallvol() == 1 &&
        ::openvolume(run.engine(), QStringLiteral("C:\\"), std::nullopt) != VOLUMEOPENED::none) {
        RUNOPTIONS options;
        options.carve = true;
        run.setoptions(options);
        run.setrecoverdir(out + '/');
        if (run.startrun())
            for (long k = 0; k < 4000000 && run.rununderway(); ++k) {
                run.step();
                if (const carve::CARVER* carver = run.engine().carving())
                    counts = carver->counts();
            }
    }
    platform::setimagefiles({});
    return counts;
}

// A FAT32 card of bytes with 512-byte clusters in dir; empty when mkfs.fat fails.
QString sectorcard(const QTemporaryDir& dir, std::uint64_t bytes)
{
    const QString image = dir.filePath(QStringLiteral("card.img"));
    if (!makefat(image, 32, bytes, 1))
        return {};
    EXPECT_EQ(bootgeometry(image).clustersize, 512u);
    return image;
}

// 2 GiB of zeros as one raw deflate stream (about 2 MB).
QByteArray deflatebomb()
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const QByteArray zeros(64 << 20, '\0');
    QByteArray chunk(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
    z.avail_in = uInt(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = uInt(chunk.size());
    // Flushed to a byte boundary, so that the chunk may be repeated.
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    chunk.truncate(chunk.size() - qsizetype(z.avail_out));
    deflateEnd(&z);
    return chunk.repeated(32) + QByteArray("\x03\x00", 2);  // an empty last block
}

TEST_P(CarveStorm, TheRealFilesAfterTheFalseStartsComeBackWithinTheWorkAllowed)
{
    const STORM& storm = GetParam();
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("card.img"));
    if (!makefat(image, 32, cardbytes, 8))
        KOV_SKIP() << "mkfs.fat: " << lasterror();
    const BootGeometry g = bootgeometry(image);
    ASSERT_EQ(g.clustersize, 4096u);
    const QString noise = dir.filePath(QStringLiteral("noise.bin"));
    const QString zip = dir.filePath(QStringLiteral("a.zip"));
    if (!writefile(noise, patterndata(24u << 20, 3)) ||
        !runtool(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-X"), QStringLiteral("-j"),
                                         QStringLiteral("-0"), zip, noise}))
        KOV_SKIP() << "zip: " << lasterror();
    const QByteArray photo = formatfile(QStringLiteral("jpg"), dir.path(), 5);
    const QByteArray pdf = formatfile(QStringLiteral("pdf"), dir.path(), 6);
    if (photo.isNull() || pdf.isNull())
        KOV_SKIP() << lasterror();
    const QByteArray archive = contents(zip);

    QFile card(image);
    ASSERT_TRUE(card.open(QIODevice::ReadWrite));
    const auto at = [&](std::uint64_t lcn) { return qint64(g.datastart + lcn * g.clustersize); };
    QByteArray head = storm.noise ? patterndata(stormclusters * g.clustersize, 9)
                                  : QByteArray(qsizetype(stormclusters * g.clustersize), '\0');
    for (std::uint64_t c = 0; c < stormclusters; c += std::uint64_t(storm.every))
        head.replace(qsizetype(c * g.clustersize), 14, "%PDF-1.4\n%bad\n");
    ASSERT_TRUE(card.seek(at(0)) && card.write(head) == head.size());
    // After the storm: the archive, then the photo and the PDF, whose
    // end every false start before it finds.
    const std::uint64_t ziplcn = stormclusters + 1024;
    const std::uint64_t photolcn = ziplcn + std::uint64_t(archive.size()) / g.clustersize + 64;
    const std::uint64_t pdflcn = photolcn + std::uint64_t(photo.size()) / g.clustersize + 64;
    ASSERT_TRUE(card.seek(at(ziplcn)) && card.write(archive) == archive.size());
    ASSERT_TRUE(card.seek(at(photolcn)) && card.write(photo) == photo.size());
    ASSERT_TRUE(card.seek(at(pdflcn)) && card.write(pdf) == pdf.size());
    card.close();

    const QString out = dir.filePath(QStringLiteral("out"));
    QDir().mkpath(out);
    QuietEvents events;
    RUN run(events);
    platform::setblockdevicesenabled(false);
    platform::setimagefiles({image});
    ASSERT_EQ(run.engine().getallvol(), 1);
    ASSERT_NE(::openvolume(run.engine(), QStringLiteral("C:\\"), std::nullopt), VOLUMEOPENED::none);
    RUNOPTIONS options;
    options.carve = true;
    run.setoptions(options);
    run.setrecoverdir(out + '/');
    ASSERT_TRUE(run.startrun());
    std::uint64_t read = 0;
    carve::CARVECOUNTS counts;
    for (long k = 0; k < 4000000 && run.rununderway(); ++k) {
        run.step();
        if (const carve::CARVER* carver = run.engine().carving()) {
            read = carver->bytesread();
            counts = carver->counts();
        }
    }
    platform::setimagefiles({});

    QList<QByteArray> back;
    for (const auto& [path, data] : filetree(out))
        if (path.startsWith(QLatin1String("lost/carved/")))
            back.append(data);
    EXPECT_TRUE(back.contains(archive)) << "the ZIP is not carved whole";
    EXPECT_TRUE(back.contains(photo)) << "the photo is not carved whole";
    EXPECT_TRUE(back.contains(pdf)) << "the PDF is not carved whole";
    EXPECT_GE(counts.starts, stormclusters / std::uint64_t(storm.every));
    EXPECT_EQ(counts.overread, 0u);
    // The card once over, and the rest of the free run once for the false
    // starts' search for an end, not once for each start (each alone
    // within the work allowed, 1 GiB at first, they read 3.5 to 4 times
    // the card).
    EXPECT_LE(read, cardbytes * 3 / 2);
}

// ZIP starts at eight clusters in a row whose extra fields all lead to one
// deflate bomb: each would inflate what a long log may (a GiB) before it
// fails; that work counts as failed starts' reads, so one inflates it and
// the starts after it are not read on.
TEST(CarveStorm, StartsOnOneBombInflateItOnce)
{
    QTemporaryDir dir;
    const QString image = sectorcard(dir, 64u << 20);
    if (image.isEmpty())
        KOV_SKIP() << "mkfs.fat: " << lasterror();
    const BootGeometry g = bootgeometry(image);
    constexpr int starts = 8, places = 128;
    const qsizetype cs = qsizetype(g.clustersize);
    QByteArray group(places * cs, '\0');
    for (int j = 0; j < places; ++j) {
        const qsizetype base = j * cs, p = base + 31;
        // A chain of unknown extra records, from every header's to the bomb.
        const quint16 size = quint16(j < places - 1 ? cs - 4 : places * cs - p - 4);
        group[p] = char(0xFE);
        group[p + 1] = char(0xCA);
        group[p + 2] = char(size & 0xFF);
        group[p + 3] = char(size >> 8);
        if (j >= starts)
            continue;
        // Deflated, its sizes after the data: nothing but the stream ends it.
        const quint16 extra = quint16(places * cs - p);
        const unsigned char local[30] = {'P', 'K', 3, 4, 20, 0, 8, 0, 8, 0, 0, 0, 0x21, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 1, 0, quint8(extra & 0xFF), quint8(extra >> 8)};
        group.replace(base, 30, reinterpret_cast<const char*>(local), 30);
        group[base + 30] = 'a';
    }
    group += deflatebomb();
    QFile card(image);
    ASSERT_TRUE(card.open(QIODevice::ReadWrite) && card.seek(qint64(g.datastart + 1000 * g.clustersize)) &&
                card.write(group) == group.size());
    card.close();

    const carve::CARVECOUNTS counts = carveonly(image, dir.filePath(QStringLiteral("out")));
    EXPECT_EQ(counts.starts, std::uint64_t(starts));
    EXPECT_EQ(counts.carved, 0u);
    EXPECT_EQ(counts.failed, 1u);
    EXPECT_EQ(counts.cut, std::uint64_t(starts - 1));
}

// False ZIP starts that spend most of the work allowed, then a PDF larger
// than what they leave: its search for its end reads bytes no PDF start
// read before, which is not held to the allowance, so it is carved whole.
TEST(CarveStorm, APdfLargerThanWhatFailedStartsLeftIsCarvedWhole)
{
    QTemporaryDir dir;
    const QString image = sectorcard(dir, 192u << 20);
    if (image.isEmpty())
        KOV_SKIP() << "mkfs.fat: " << lasterror();
    const BootGeometry g = bootgeometry(image);
    QFile card(image);
    ASSERT_TRUE(card.open(QIODevice::ReadWrite));
    const auto at = [&](std::uint64_t lcn) { return qint64(g.datastart + lcn * g.clustersize); };
    // A stored empty entry whose CRC-32 is wrong: each fails after its window.
    constexpr int falsestarts = 55;
    const unsigned char local[31] = {'P', 'K', 3, 4, 20, 0, 0, 0, 0, 0, 0, 0, 0x21, 0, 0x78, 0x56,
                                     0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'a'};
    for (int k = 0; k < falsestarts; ++k)
        ASSERT_TRUE(card.seek(at(100 + std::uint64_t(k))) &&
                    card.write(reinterpret_cast<const char*>(local), 31) == 31);
    // One page whose content stream is 100 MiB of lines, with its
    // cross-reference table.
    QByteArray pdf("%PDF-1.4\n");
    QList<qsizetype> objects;
    const QByteArray line("0 0 m 100 100 l S\n");
    const qsizetype lines = (100 << 20) / line.size();
    const QList<QByteArray> bodies{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
                                   "<< /Length " + QByteArray::number(lines * line.size()) + " >>\nstream\n" +
                                       line.repeated(lines) + "\nendstream"};
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        objects.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (const qsizetype o : objects)
        pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    ASSERT_TRUE(card.seek(at(100 + falsestarts)) && card.write(pdf) == pdf.size());
    card.close();

    const QString out = dir.filePath(QStringLiteral("out"));
    const carve::CARVECOUNTS counts = carveonly(image, out);
    EXPECT_EQ(counts.failed, std::uint64_t(falsestarts));
    const std::map<QString, QByteArray> tree = filetree(out);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_TRUE(tree.begin()->first.startsWith(QLatin1String("lost/carved/pdf/"))) << tree.begin()->first.toStdString();
    EXPECT_TRUE(tree.begin()->second == pdf) << "the PDF is not carved whole";
}

INSTANTIATE_TEST_SUITE_P(Cards, CarveStorm,
                         ::testing::Values(STORM{"HeaderAtEveryCluster", 1, false},
                                           STORM{"BareHeadersInNoise", 256, true}),
                         [](const ::testing::TestParamInfo<STORM>& p) { return std::string(p.param.name); });

}  // namespace
