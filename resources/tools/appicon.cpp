// Writes the application icon in the hicolor sizes, cut from the logo (#208): its emblem, the
// drawing at the logo's left before the lettering, centred on a square transparent canvas.
//
//   quorvex_appicon OUTPUT_DIR      writes OUTPUT_DIR/<N>x<N>/apps/quorvex2.png
#include "images.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <algorithm>
#include <cstdio>

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

bool columnIsEmpty(const QImage& image, int x) {
  for (int y = 0; y < image.height(); ++y) {
    if (qAlpha(image.pixel(x, y)) > 8) return false;
  }
  return true;
}

// The leftmost run of painted columns: the emblem, which a clear gap parts from the lettering.
QRect emblemBounds(const QImage& logo) {
  int left = 0;
  while (left < logo.width() && columnIsEmpty(logo, left)) ++left;
  int right = left;
  while (right < logo.width() && !columnIsEmpty(logo, right)) ++right;
  int top = logo.height(), bottom = -1;
  for (int y = 0; y < logo.height(); ++y) {
    for (int x = left; x < right; ++x) {
      if (qAlpha(logo.pixel(x, y)) > 8) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  return bottom < 0 ? QRect() : QRect(left, top, right - left, bottom - top + 1);
}

QImage squareIcon(const QImage& emblem, int size) {
  QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  // A small margin, as icon themes leave around their drawings.
  const int inner = std::max(1, size - 2 * std::max(1, size / 16));
  const QImage scaled = emblem.scaled(inner, inner, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPainter painter(&icon);
  painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
  return icon;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvex_appicon OUTPUT_DIR\n");
    return 2;
  }
  const QImage logo = resources::loadNamedImage("#208").convertToFormat(QImage::Format_ARGB32);
  const QRect bounds = emblemBounds(logo);
  if (logo.isNull() || bounds.isEmpty()) {
    std::fprintf(stderr, "quorvex_appicon: the logo #208 has no emblem\n");
    return 1;
  }
  const QImage emblem = logo.copy(bounds);
  for (int size : kSizes) {
    const QString folder = QString("%1/%2x%2/apps").arg(argv[1]).arg(size);
    if (!QDir().mkpath(folder) || !squareIcon(emblem, size).save(folder + "/quorvex2.png")) {
      std::fprintf(stderr, "quorvex_appicon: cannot write %s\n", qPrintable(folder));
      return 1;
    }
  }
  return 0;
}
