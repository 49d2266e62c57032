/*
 * Runs Load against real files in a temporary directory and the real process environment, and
 * checks the resulting config or the exact error text. The environment is shared by all tests in
 * the process, so the fixture unsets the names in kVariables before and after each test. WriteEnv
 * lays down files where a test needs them; LoadWith then sets the test's variables and calls Load.
 */
#include "gateway/core/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/file.h"
#include "gateway/core/errors.h"
#include "testing/support/assertions.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

// A name that a test or its files set must be listed here, or its value leaks into later tests.
// FROM_FILES is no setting; it only shows that LoadDotEnv exports what it reads.
constexpr const char* kVariables[] = {"CHANNEL_PORT",
                                      "PORT",
                                      "CHANNEL_EVENT_GROUP_ID",
                                      "CHANNEL_ENVIRONMENT",
                                      "ENVIRONMENT",
                                      "CHANNEL_GLOBAL_API_KEY",
                                      "GLOBAL_API_KEY",
                                      "TAMSEL_LOG_LEVEL",
                                      "CHANNEL_ALLOWED_ORIGINS",
                                      "ALLOWED_ORIGINS",
                                      "OSTREL_DATA_DIR",
                                      "OSTREL_E2E",
                                      "FROM_FILES"};

// A working directory three levels down, so that all three ".env" files have a place.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    for (const char* name : kVariables) unsetenv(name);
    std::filesystem::create_directories(working_dir_);
  }
  ~ConfigTest() override {
    for (const char* name : kVariables) unsetenv(name);
  }

  // Adds to the environment without clearing it first, so variables of an earlier call in the same
  // test stay unless replaced.
  Result<Config> LoadWith(const std::map<std::string, std::string>& environment) {
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    return Load(working_dir_);
  }

  // Returns void because the fatal ASSERT macros need it; a failed write ends this helper, not the
  // test that called it.
  void WriteEnv(const std::string& relative, std::string_view content) {
    ASSERT_OK(WriteFile(working_dir_ + "/" + relative, content));
  }

  // Must stay declared before working_dir_, whose initialiser uses it.
  test::TempDir root_;
  std::string working_dir_ = root_ / "a/b/c";
};

TEST_F(ConfigTest, ChoosesTheVariablesAndDefaults) {
  ASSERT_OK_AND_ASSIGN(const Config defaults, LoadWith({}));
  EXPECT_EQ(defaults.port, "3032");
  EXPECT_EQ(defaults.channel_event_group_id, "ostrel-gateway");
  EXPECT_EQ(defaults.environment, "DEVELOPMENT");
  EXPECT_EQ(defaults.tamsel_log_level, "WARN");
  EXPECT_TRUE(defaults.global_api_key.empty());
  EXPECT_TRUE(defaults.allowed_origins.empty());
  EXPECT_FALSE(defaults.test_ingress);

  // The empty CHANNEL_PORT gives way to PORT. CHANNEL_ENVIRONMENT hides the PRODUCTION in
  // ENVIRONMENT, so the test ingress is accepted. Of the pieces between the commas, the blank and
  // the empty one are dropped, which leaves two origins.
  ASSERT_OK_AND_ASSIGN(const Config chosen, LoadWith({{"CHANNEL_PORT", ""},
                                                      {"PORT", "8080"},
                                                      {"CHANNEL_ENVIRONMENT", "STAGING"},
                                                      {"ENVIRONMENT", "PRODUCTION"},
                                                      {"OSTREL_E2E", "true"},
                                                      {"ALLOWED_ORIGINS", "http://a , ,http://b,"},
                                                      {"TAMSEL_LOG_LEVEL", "DEBUG"}}));
  EXPECT_EQ(chosen.port, "8080");
  EXPECT_EQ(chosen.environment, "STAGING");
  EXPECT_TRUE(chosen.test_ingress);
  EXPECT_EQ(chosen.allowed_origins, (std::vector<std::string>{"http://a", "http://b"}));
}

TEST_F(ConfigTest, RefusesWhatBreaksARule) {
  const struct {
    std::map<std::string, std::string> environment;
    std::string_view error;
  } kCases[] = {
      {{{"ENVIRONMENT", "PRODUCTION"}, {"OSTREL_E2E", "true"}},
       "MISSING_ENVIRONMENT_VARIABLE: OSTREL_E2E is a test-only ingress seam and is refused under "
       "PRODUCTION"},
      {{{"ENVIRONMENT", "production"}},
       "MISSING_ENVIRONMENT_VARIABLE: invalid config: Key: 'Config.Environment' Error:Field "
       "validation for 'Environment' failed on the 'oneof' tag"},
      {{{"ENVIRONMENT", "x"}, {"TAMSEL_LOG_LEVEL", "debug"}},
       "MISSING_ENVIRONMENT_VARIABLE: invalid config: Key: 'Config.Environment' Error:Field "
       "validation for 'Environment' failed on the 'oneof' tag\nKey: 'Config.TamselLogLevel' "
       "Error:Field validation for 'TamselLogLevel' failed on the 'oneof' tag"},
  };
  for (const auto& c : kCases) {
    // LoadWith only adds, so without this the OSTREL_E2E of the first case would still be set in
    // the others.
    for (const char* name : kVariables) unsetenv(name);
    const Result<Config> config = LoadWith(c.environment);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), c.error);
    EXPECT_EQ(FindAppError(config.error())->code, kMissingEnvironmentVariable);
  }
}

TEST_F(ConfigTest, DotEnvFilesFillInAndTheLocalOneOverrides) {
  // Sets PORT and FROM_FILES; GLOBAL_API_KEY is in the environment already and keeps its value.
  WriteEnv("../../../.env", "PORT=1111\nGLOBAL_API_KEY=outer\nFROM_FILES=outer\n");
  // Loaded second and without override: both names are set by then, so this file changes nothing.
  WriteEnv("../../.env", "# comment\nexport PORT=2222\nGLOBAL_API_KEY='mid # kept'\n");
  // Loaded last and with override: CHANNEL_PORT goes from 9999 to 4444, its comment cut off, and
  // is chosen ahead of the 1111 in PORT.
  WriteEnv(".env", "CHANNEL_ENVIRONMENT=\"STAGING\"\nCHANNEL_PORT=4444 # trailing\n");
  ASSERT_OK_AND_ASSIGN(const Config config,
                       LoadWith({{"GLOBAL_API_KEY", "real"}, {"CHANNEL_PORT", "9999"}}));
  EXPECT_EQ(config.global_api_key, "real");  // the real environment beats the outer files
  EXPECT_EQ(config.port, "4444");            // the local file beats the real environment
  EXPECT_EQ(config.environment, "STAGING");
  EXPECT_STREQ(std::getenv("FROM_FILES"), "outer");  // later readers see the files too
  EXPECT_STREQ(std::getenv("PORT"), "1111");         // the first file to set a name wins
}

}  // namespace
}  // namespace ostrel::gateway
