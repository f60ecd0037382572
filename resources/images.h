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
// Never logs.
QImage loadNamedImage(const QString& name);

// loadNamedImage as a pixmap; needs a QGuiApplication like every QPixmap.
QPixmap loadNamedPixmap(const QString& name);

// The numbers of all embedded images, in ascending order.
QList<int> embeddedImageIds();

}  // namespace resources
