// The GUI tests at device pixel ratio 2: one QApplication, as in gui_main.cpp, with Qt scaling
// the window by two, as on a high-density screen. The scale must be set before the
// application exists.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "catalog.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_SCALE_FACTOR", "2", 1);
  QApplication application(argc, argv);
  lang::setLanguage(QStringLiteral("en"));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
