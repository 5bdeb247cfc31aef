// Test helper: a fake "ffmpeg" first in PATH, in a temporary directory (see
// platform/libs/process/fake_program_for_test.h for what it does; its settings are named
// FAKE_FFMPEG_*).
#pragma once

#include "platform/libs/process/fake_program_for_test.h"

namespace rc::ffmpeg::testing {

class FakeFfmpegTest : public process::testing::FakeProgramTest {
 protected:
  FakeFfmpegTest() : FakeProgramTest("ffmpeg") {}
};

}  // namespace rc::ffmpeg::testing
