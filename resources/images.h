// The images of the program, found by name.
//
// Every image the screens show is drawn at build time and compiled into this library. A screen
// names an image by "#" and its number, e.g. "#208"; any other name is taken as a file name.
#pragma once

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QString>

namespace resources {

// The image of that name:
// - a file of exactly that name (relative to the working directory) that holds any bytes is
//   decoded, and its result returned, even when it fails to decode;
// - otherwise, a name that starts with "#" names an embedded image by the number after it,
//   read as the C library reads a decimal number (leading white space, an optional sign, then
//   the leading digits; anything after them is ignored) and reduced to its low 16 bits, so
//   "#208", "#208abc" and "#65744" all name image 208;
// - otherwise, or when no embedded image has that number, a null image.
// An embedded image comes as drawn: with its pixels per point of its logical size (the size the
// image table lists): two each way for pictures and icons, one for texts, buttons and images
// the screens show at half size. Never logs.
QImage loadNamedImage(const QString& name);

// loadNamedImage as a pixmap, the way to show an image: an embedded one has its pixels per point
// as device pixel ratio, so that it is placed at its logical size and drawn with all its pixels
// on a screen of ratio 2; a file keeps ratio 1. Needs a QGuiApplication like every QPixmap.
QPixmap loadNamedPixmap(const QString& name);

// What the embedded image of that "#"-name reads (the image table's text, lines separated by
// "\n"), for screen readers; empty for an image without text, a file name or an unknown image.
QString imageText(const QString& name);

// The numbers of all embedded images, in ascending order.
QList<int> embeddedImageIds();

}  // namespace resources
