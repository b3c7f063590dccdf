/*
 * Checks how SMTP settings are loaded from smtp_config.json and from an injected environment, and
 * how smtp_configured and saving behave. A file counts only if it holds all six keys, either as an
 * object or as a six-element array; otherwise the built-in defaults apply. Password, host and user
 * variables can then override values. Each case passes its variables through
 * common::environment_from, so the process environment plays no part.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/deployment.hpp"
#include "mail/smtp_config.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::mail {
namespace {

using testing::TempDir;

// All six keys plus an extra "note", which loading ignores.
constexpr char kFile[] =
    "{\"enabled\":true,\"host\":\"mail.local\",\"port\":2525,\"user\":\"me@local\",\"password\":\"filepw\","
    "\"sender_name\":\"Me\",\"note\":\"ignored\"}";

TEST(SmtpConfig, FileAndEnvironmentTable) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    std::map<std::string, std::string> env;
    std::string host, user, password;
    std::uint16_t port;
  };
  const std::string dhost = deployment::kSmtpMainHost;
  const std::string duser = deployment::kNoReplyMailbox;
  // The cases show these rules: a file missing sender_name, or with a port above 65535, is dropped
  // whole; the array form is read by position and is loaded even with enabled false; a blank first
  // password variable keeps the file's password and stops later ones from applying; an invalid
  // UTF-8 value is skipped in favour of the next variable; values are trimmed; a blank user
  // override is ignored.
  const Case cases[] = {
      {"defaults", nullptr, {}, dhost, duser, "", 587},
      {"file with an extra key", kFile, {}, "mail.local", "me@local", "filepw", 2525},
      {"missing key rejects the file",
       "{\"enabled\":true,\"host\":\"h\",\"port\":1,\"user\":\"u\",\"password\":\"p\"}", {}, dhost, duser, "", 587},
      {"port out of range",
       "{\"enabled\":true,\"host\":\"h\",\"port\":70000,\"user\":\"u\",\"password\":\"p\",\"sender_name\":\"s\"}",
       {}, dhost, duser, "", 587},
      {"array form", "[false,\"h\",25,\"u\",\"p\",\"s\"]", {}, "h", "u", "p", 25},
      {"blank first password variable stops the search",
       kFile, {{"TOLVEX_SMTP_PASSWORD", "   "}, {"SMTP_PASS", "real"}}, "mail.local", "me@local", "filepw", 2525},
      {"later variable trimmed", nullptr, {{"ZOHO_PASSWORD", "  a b  "}}, dhost, duser, "a b", 587},
      {"invalid UTF-8 variable passed over",
       nullptr, {{"TOLVEX_SMTP_PASS", "\xff"}, {"SMTP_PASSWORD", "next"}}, dhost, duser, "next", 587},
      {"host and user overrides",
       kFile, {{"TOLVEX_SMTP_HOST", " smtp.x "}, {"TOLVEX_SMTP_USER", " "}}, "smtp.x", "me@local", "filepw", 2525},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case gets a fresh directory, and the file is written only when the case gives one.
    if (c.file) std::ofstream(dir.path / "smtp_config.json") << c.file;
    auto cfg = load_smtp_config(dir.path, common::environment_from(c.env));
    EXPECT_EQ(cfg.host, c.host) << c.name;
    EXPECT_EQ(cfg.user, c.user) << c.name;
    EXPECT_EQ(cfg.password, c.password) << c.name;
    EXPECT_EQ(cfg.port, c.port) << c.name;
  }
}

TEST(SmtpConfig, ConfiguredTestAndSaveRoundTrip) {
  auto cfg = default_smtp_config();
  // The defaults have no password, so they don't count as configured. Clearing enabled also makes
  // a config count as not configured.
  EXPECT_FALSE(smtp_configured(cfg));
  cfg.password = "secret";
  EXPECT_TRUE(smtp_configured(cfg));
  cfg.enabled = false;
  EXPECT_FALSE(smtp_configured(cfg));

  TempDir dir;
  ASSERT_TRUE(save_smtp_config(dir.path, cfg));
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(testing::mode_of(dir.path / "smtp_config.json"), 0600u);
  EXPECT_EQ(load_smtp_config(dir.path, common::environment_from({})), cfg);
  // Saving into a directory that doesn't exist fails.
  EXPECT_FALSE(save_smtp_config(dir.path / "missing", cfg));
}

}  // namespace
}  // namespace tolvex::mail
