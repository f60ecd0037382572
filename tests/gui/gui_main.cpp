// One QApplication for the GUI tests, on the offscreen platform unless told otherwise, speaking
// English whatever the developer's locale says (a test that wants another language sets it).
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "catalog.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  lang::setLanguage(QStringLiteral("en"));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
