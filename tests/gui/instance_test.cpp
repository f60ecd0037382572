// The program as a process: one instance per user.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(InstanceTest, ASecondStartExitsAtOnceWithZeroWhileTheFirstRuns) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_RUNTIME_DIR", runtime.path());
  environment.insert("QT_QPA_PLATFORM", "offscreen");

  QProcess first;
  first.setProcessEnvironment(environment);
  first.start(QUORVEX2_EXECUTABLE, {});
  ASSERT_TRUE(first.waitForStarted());
  // The first instance holds the lock once its window is up; give it that long.
  ASSERT_FALSE(first.waitForFinished(1500)) << first.readAllStandardError().toStdString();

  QProcess second;
  second.setProcessEnvironment(environment);
  second.start(QUORVEX2_EXECUTABLE, {});
  ASSERT_TRUE(second.waitForFinished(5000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(second.readAllStandardOutput(), "");
  EXPECT_EQ(second.readAllStandardError(), "");
  EXPECT_EQ(first.state(), QProcess::Running);

  first.terminate();
  first.waitForFinished(5000);
}

}  // namespace
