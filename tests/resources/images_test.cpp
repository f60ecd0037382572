#include "images.h"
#include "imagetable.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <map>

namespace {

const imagetable::Table& table() {
  static const imagetable::Table loaded = imagetable::load(QStringLiteral(QUORVEX_IMAGE_TABLE));
  return loaded;
}

QImage embedded(int id) { return resources::loadNamedImage(QStringLiteral("#%1").arg(id)); }

// Pixmaps need a GUI application: one for the rest of the run, made by the first test that asks.
void needGuiApplication() {
  static int argc = 1;
  static char name[] = "resources_tests";
  static char* argv[] = {name, nullptr};
  if (QGuiApplication::instance() == nullptr) new QGuiApplication(argc, argv);
}

std::string describe(const imagetable::Row& row) {
  return QStringLiteral("#%1 (%2)").arg(row.id).arg(row.role).toStdString();
}

// ---- the lookup rule ------------------------------------------------------------------------

struct NameCase {
  const char* name;
  int id;  // the embedded image it must give, 0 for a null image
};

void PrintTo(const NameCase& c, std::ostream* out) {
  *out << '"' << c.name << "\" -> " << (c.id ? std::to_string(c.id) : std::string("null"));
}

class NameLookup : public testing::TestWithParam<NameCase> {};

TEST_P(NameLookup, ResolvesByTheLowSixteenBitsOfTheLeadingNumber) {
  const QImage image = resources::loadNamedImage(QString::fromUtf8(GetParam().name));
  if (GetParam().id == 0) {
    EXPECT_TRUE(image.isNull());
  } else {
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image, embedded(GetParam().id));
  }
}

INSTANTIATE_TEST_SUITE_P(Names, NameLookup,
                         testing::Values(NameCase{"#208", 208}, NameCase{"#208abc", 208}, NameCase{"#208.png", 208},
                                         NameCase{"#0000000208", 208}, NameCase{"#65744", 208},  // 65536 + 208
                                         NameCase{"#4294967504", 208},            // 2^32 + 208: no 32-bit overflow
                                         NameCase{"#18446744073709551824", 208},  // 2^64 + 208: no 64-bit overflow
                                         NameCase{"# 207", 207},                  // strtol skips leading spaces
                                         NameCase{"#+207", 207}, NameCase{"#999", 0}, NameCase{"#65535", 0},
                                         NameCase{"#-1", 0}, NameCase{"", 0}, NameCase{"#", 0}, NameCase{"#abc", 0},
                                         NameCase{"208", 0}, NameCase{"x#208", 0}),
                         [](const testing::TestParamInfo<NameCase>& info) {
                           std::string name = std::to_string(info.index) + "_";
                           for (const char* c = info.param.name; *c; ++c) {
                             switch (*c) {
                               case '#': name += "hash"; break;
                               case ' ': name += "space"; break;
                               case '+': name += "plus"; break;
                               case '-': name += "minus"; break;
                               case '.': name += "dot"; break;
                               default: name += *c;
                             }
                           }
                           return *info.param.name ? name : name + "empty";
                         });

// A file of exactly the name wins over the embedded image; the fixture runs each test in an
// empty working directory of its own.
class NamedFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.isValid());
    previous_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(directory_.path()));
  }
  void TearDown() override { QDir::setCurrent(previous_); }

  static void write(const QString& name, const QByteArray& bytes) {
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  static QByteArray png(const QSize& size) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  }

 private:
  QTemporaryDir directory_;
  QString previous_;
};

TEST_F(NamedFile, FileOfTheExactNameIsPreferred) {
  write(QStringLiteral("#208"), png(QSize(3, 5)));
  write(QStringLiteral("plain.png"), png(QSize(7, 2)));
  EXPECT_EQ(resources::loadNamedImage(QStringLiteral("#208")).size(), QSize(3, 5));
  EXPECT_EQ(resources::loadNamedImage(QStringLiteral("plain.png")).size(), QSize(7, 2));
  // Only the exact name counts: these still come from the embedded images.
  EXPECT_EQ(resources::loadNamedImage(QStringLiteral("#208abc")).size(), QSize(400, 114));
  EXPECT_TRUE(resources::loadNamedImage(QStringLiteral("missing.png")).isNull());
}

// A file is shown pixel for pixel; an embedded image at its size in points, whatever file
// stands beside it under another name.
TEST_F(NamedFile, PixmapOfAFileKeepsItsPixelsAndOfAnEmbeddedImageItsPoints) {
  needGuiApplication();
  write(QStringLiteral("#219"), png(QSize(3, 5)));
  const QPixmap file = resources::loadNamedPixmap(QStringLiteral("#219"));
  EXPECT_EQ(file.devicePixelRatio(), 1.0);
  EXPECT_EQ(file.deviceIndependentSize(), QSizeF(3, 5));
  // The key drawing of the start screen, a picture of 90 by 184 points.
  const QPixmap drawing = resources::loadNamedPixmap(QStringLiteral("#219abc"));
  EXPECT_EQ(drawing.devicePixelRatio(), 2.0);
  EXPECT_EQ(drawing.size(), QSize(180, 368));
  EXPECT_EQ(drawing.deviceIndependentSize(), QSizeF(90, 184));
}

TEST_F(NamedFile, UndecodableFileGivesNullWhileEmptyFileFallsBack) {
  write(QStringLiteral("#208"), QByteArray("not a picture"));
  write(QStringLiteral("#202"), QByteArray());
  ASSERT_TRUE(QDir().mkdir(QStringLiteral("#207")));
  EXPECT_TRUE(resources::loadNamedImage(QStringLiteral("#208")).isNull());
  EXPECT_EQ(resources::loadNamedImage(QStringLiteral("#202")), embedded(202));
  EXPECT_EQ(resources::loadNamedImage(QStringLiteral("#207")), embedded(207));
}

// ---- the images as the table lists them ----------------------------------------------------

// The table lists sizes in points; an embedded image has its row's pixels per point each way,
// and as a pixmap it is placed at its size in points.
TEST(ImageTable, EveryListedImageIsEmbeddedAtItsSizeAndNothingElse) {
  needGuiApplication();
  ASSERT_TRUE(table().error.isEmpty()) << table().error.toStdString();
  QList<int> listed;
  for (const imagetable::Row& row : table().rows) {
    listed.append(row.id);
    const QImage image = embedded(row.id);
    ASSERT_FALSE(image.isNull()) << describe(row);
    EXPECT_EQ(image.size(), row.size * imagetable::pixelsPerPoint(row)) << describe(row);
    EXPECT_TRUE(image.hasAlphaChannel()) << describe(row);
    EXPECT_EQ(resources::loadNamedPixmap(QStringLiteral("#%1").arg(row.id)).deviceIndependentSize(), QSizeF(row.size))
        << describe(row);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(resources::embeddedImageIds(), listed);
}

// Screen readers read an image's text from the embedded table: it must be the table's text to the
// character (quotes, apostrophes, line breaks), and nothing for a file name or an unknown image.
TEST(ImageTable, EveryImageReadsItsListedText) {
  for (const imagetable::Row& row : table().rows) {
    EXPECT_EQ(resources::imageText(QStringLiteral("#%1").arg(row.id)), row.text) << describe(row);
  }
  EXPECT_EQ(resources::imageText(QStringLiteral("#247")), QStringLiteral("Enroll your fingerprint"));
  EXPECT_TRUE(resources::imageText(QStringLiteral("#1")).isEmpty());
  EXPECT_TRUE(resources::imageText(QStringLiteral("okNormal.png")).isEmpty());
}

// Every image has two pixels per shown point, so it is sharp at device pixel ratio 2: pictures
// and icons shown at their own size are drawn at twice it; texts, buttons and @2x looks are
// already shown at half size.
TEST(ImageTable, PixelsPerPointMatchHowTheImageIsShown) {
  const struct {
    const char* row;
    int pixelsPerPoint;
  } cases[] = {
      {"219\tkeyUpright\t90x184\tpicture\tkey-upright\t-\tdrawing\t-\n", 2},
      {"217\tcloseIcon\t20x20\ticon\tclose\t-\ticon\t-\n", 2},
      {"208\tlogo\t400x114\tpicture\tlogo @2x\t-\tlogo\tQuorvex2\n", 1},
      {"247\ttitle\t432x56\ttext\t44 left\t#000000\ttitle\tEnroll\n", 1},
      {"258\tok\t180x70\tbutton\tprimary normal 30 bold\t-\tOK\tOK\n", 1},
  };
  for (const auto& c : cases) {
    const imagetable::Table parsed = imagetable::parse(QString::fromUtf8(c.row));
    ASSERT_EQ(parsed.rows.size(), 1u) << c.row << parsed.error.toStdString();
    EXPECT_EQ(imagetable::pixelsPerPoint(parsed.rows.front()), c.pixelsPerPoint) << c.row;
  }
}

TEST(ImageTable, ReportsWhatItCannotRead) {
  const struct {
    const char* contents;
    const char* complaint;
  } cases[] = {
      {"208\tlogo\t400x114\tpicture\tlogo\t-\t-\n", "8 columns"},
      {"208\tlogo\t400x114\tpicture\tlogo\t-\t-\tlogo\n208\tplus\t4x4\ticon\tplus\t-\t-\tplus\n",
       "id 208 listed twice"},
      {"208\tlogo\t400x114\tpicture\tlogo\t-\t-\tlogo\n211\tlogo\t4x4\ticon\tplus\t-\t-\tplus\n",
       "name logo listed twice"},
      {"208\tLogo\t400x114\tpicture\tlogo\t-\t-\tlogo\n", "bad name"},
      {"208\tthe-logo\t400x114\tpicture\tlogo\t-\t-\tlogo\n", "bad name"},
      {"208\tlogo\t400by114\tpicture\tlogo\t-\t-\tlogo\n", "bad size"},
      {"208\tlogo\t400x114\tphoto\tlogo\t-\t-\tlogo\n", "unknown kind"},
      {"247\ttitle\t400x56\ttext\t44 left\t-\ttitle\tEnroll\n", "needs a colour"},
      {"# only a comment\n", "no image"},
  };
  for (const auto& c : cases) {
    const imagetable::Table parsed = imagetable::parse(QString::fromUtf8(c.contents));
    EXPECT_TRUE(parsed.error.contains(QLatin1String(c.complaint)))
        << c.contents << " -> " << parsed.error.toStdString();
  }
}

double luminance(QRgb pixel) { return 0.299 * qRed(pixel) + 0.587 * qGreen(pixel) + 0.114 * qBlue(pixel); }

// Texts, icons and pictures keep clear of their image's edge: a shape that touches it has been
// cut. Only a drawing that fills its canvas to the corners, such as a background, may reach it.
TEST(Images, NothingIsCutAtTheEdge) {
  for (const imagetable::Row& row : table().rows) {
    if (row.kind == imagetable::Kind::Button) continue;
    const QImage image = embedded(row.id).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull()) << describe(row);
    const int right = image.width() - 1;
    const int bottom = image.height() - 1;
    if (qAlpha(image.pixel(0, 0)) == 255 && qAlpha(image.pixel(right, 0)) == 255 &&
        qAlpha(image.pixel(0, bottom)) == 255 && qAlpha(image.pixel(right, bottom)) == 255)
      continue;
    for (int y = 0; y <= bottom; ++y)
      for (int x = 0; x <= right; ++x)
        if (x == 0 || y == 0 || x == right || y == bottom) {
          ASSERT_EQ(qAlpha(image.pixel(x, y)), 0) << describe(row) << " touches its edge at " << x << "," << y;
        }
  }
}

// Every text is set in its listed colour on a transparent ground.
TEST(TextImages, ColouredAsListed) {
  for (const imagetable::Row& row : table().rows) {
    if (row.kind != imagetable::Kind::Text) continue;
    const QImage image = embedded(row.id).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull()) << describe(row);
    int solid = 0;
    int offColour = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        if (qAlpha(pixel) < 255) continue;
        ++solid;
        const QColor colour(pixel);
        if (std::abs(colour.red() - row.colour.red()) > 2 || std::abs(colour.green() - row.colour.green()) > 2 ||
            std::abs(colour.blue() - row.colour.blue()) > 2)
          ++offColour;
      }
    }
    EXPECT_GT(solid, 12 * row.text.size()) << describe(row) << " is nearly empty";
    EXPECT_EQ(offColour, 0) << describe(row) << " is not all " << row.colour.name().toStdString();
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << describe(row) << " has no transparent ground";
  }
}

// The states of one button: the same size, pressed darker than normal, disabled whitened (its
// darkest parts, the label and the edge, much lighter).
TEST(ButtonImages, StatesShareSizeAndDarkenWhenPressedWhitenWhenDisabled) {
  std::map<QString, std::map<QString, const imagetable::Row*>> buttons;  // style + label -> state -> row
  for (const imagetable::Row& row : table().rows)
    if (row.kind == imagetable::Kind::Button) buttons[row.look[0] + u'/' + row.text][row.look[1]] = &row;
  ASSERT_FALSE(buttons.empty());

  auto meanLuminance = [](const QImage& image) {
    double sum = 0;
    double weight = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        sum += luminance(pixel) * qAlpha(pixel);
        weight += qAlpha(pixel);
      }
    return sum / weight;
  };
  auto darkest = [](const QImage& image) {
    double lowest = 255;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) == 255) lowest = std::min(lowest, luminance(image.pixel(x, y)));
    return lowest;
  };
  for (const auto& [button, states] : buttons) {
    ASSERT_TRUE(states.count(QStringLiteral("normal"))) << button.toStdString() << " has no normal state";
    const imagetable::Row& normalRow = *states.at(QStringLiteral("normal"));
    const QImage normal = embedded(normalRow.id).convertToFormat(QImage::Format_ARGB32);
    for (const auto& [state, row] : states) {
      const QImage image = embedded(row->id).convertToFormat(QImage::Format_ARGB32);
      EXPECT_EQ(image.size(), normal.size()) << describe(*row);
      if (state == QLatin1String("pressed")) {
        EXPECT_LT(meanLuminance(image), meanLuminance(normal) - 10) << describe(*row);
      } else if (state == QLatin1String("disabled")) {
        EXPECT_GT(darkest(image), darkest(normal) + 40) << describe(*row);
      }
    }
  }
}

// ---- the fingerprint in fifths ---------------------------------------------------------------

// The body of an orange ridge. Strict enough that a ridge's soft edge does not count, whether
// it lies on transparency or on the pale outline of the part still to come.
bool isOrangeRidge(QRgb pixel) {
  const QColor colour(pixel);
  return qAlpha(pixel) >= 200 && colour.hsvHue() >= 20 && colour.hsvHue() <= 40 && colour.hsvSaturation() > 200;
}

int countWhere(const QImage& image, const std::function<bool(int, int)>& test) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) count += test(x, y) ? 1 : 0;
  return count;
}

// The stages #203 to #206 and the full print are shown one over the other: each must keep every
// ridge of the one before and add about a fifth of the print. The full print comes twice: with
// the check (#207, the fifth stage) and without (#226); #207 must draw everything #226 does.
TEST(FingerprintStages, EachStageAddsAFifthOfTheRidges) {
  std::vector<QImage> stages;
  for (int id : {203, 204, 205, 206, 226}) stages.push_back(embedded(id).convertToFormat(QImage::Format_ARGB32));
  const QImage withoutCheck = stages.back();
  const QImage withCheck = embedded(207).convertToFormat(QImage::Format_ARGB32);
  for (const QImage& stage : stages) ASSERT_EQ(stage.size(), withCheck.size());

  const int full = countWhere(withoutCheck, [&](int x, int y) { return isOrangeRidge(withoutCheck.pixel(x, y)); });
  ASSERT_GT(full, 2000);
  int previous = 0;
  for (std::size_t k = 0; k < stages.size(); ++k) {
    const QImage& stage = stages[k];
    const int ridges = countWhere(stage, [&](int x, int y) { return isOrangeRidge(stage.pixel(x, y)); });
    const int kept = k == 0 ? 0 : countWhere(stage, [&](int x, int y) {
      return isOrangeRidge(stages[k - 1].pixel(x, y)) && isOrangeRidge(stage.pixel(x, y));
    });
    SCOPED_TRACE(testing::Message() << "stage " << k + 1);
    EXPECT_GE(kept, previous * 99 / 100) << "a stage drops ridges of the one before";
    EXPECT_GT(ridges - previous, full / 10) << "a stage adds too little";
    EXPECT_LT(ridges - previous, full * 4 / 10) << "a stage adds too much";
    previous = ridges;
  }
  const int shared = countWhere(withoutCheck, [&](int x, int y) {
    return isOrangeRidge(withoutCheck.pixel(x, y)) && qAlpha(withCheck.pixel(x, y)) >= 128;
  });
  EXPECT_GE(shared, full * 99 / 100) << "#226 is not the full print of #207";
  const int green = countWhere(withCheck, [&](int x, int y) {
    const QRgb pixel = withCheck.pixel(x, y);
    return qAlpha(pixel) == 255 && qGreen(pixel) > qRed(pixel) + 60 && qGreen(pixel) > qBlue(pixel) + 40;
  });
  EXPECT_GT(green, 400) << "#207 has no green check";
  EXPECT_EQ(
      countWhere(withoutCheck,
                 [&](int x, int y) { return qGreen(withoutCheck.pixel(x, y)) > qRed(withoutCheck.pixel(x, y)) + 60; }),
      0);
}

}  // namespace
