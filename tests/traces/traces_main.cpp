// One QApplication on the offscreen platform for the reference-trace tests, which are
// registered from their table of flows.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

void registerReferenceTraceTests();

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  registerReferenceTraceTests();
  return RUN_ALL_TESTS();
}
