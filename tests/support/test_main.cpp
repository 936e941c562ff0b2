// The main of every test binary: gtest's own, and at the end the failed tests named again with
// where each first failed, since a long run's log is often read only from its tail.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class FailuresNamedAtTheEnd : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const auto& result = *info.result();
    if (!result.Failed()) return;
    std::string name = std::string(info.test_suite_name()) + "." + info.name();
    for (int i = 0; i < result.total_part_count(); ++i) {
      const auto& part = result.GetTestPartResult(i);
      if (!part.failed()) continue;
      name += std::string("  (") + (part.file_name() ? part.file_name() : "?") + ":" +
              std::to_string(part.line_number()) + ")";
      break;
    }
    failed_.push_back(std::move(name));
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    if (failed_.empty()) return;
    std::printf("Failed in this run:\n");
    for (const auto& name : failed_) std::printf("  %s\n", name.c_str());
    std::fflush(stdout);
  }

 private:
  std::vector<std::string> failed_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresNamedAtTheEnd);
  return RUN_ALL_TESTS();
}
