// Reserved names: a name folds with its case, invisible characters and
// look-alikes, so a disguise is the same name; the settings row reads the
// list or refuses it; over loopback, a reserved name from an address it does
// not list waits in the lobby on a private server until a login its entry
// allows (a join code does not open it), and is refused on a public one,
// while the listed address plays at once. 127.0.0.1 is listed; 127.0.0.2
// and 127.0.0.3 are not.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/access.hpp"
#include "app/reserved_names.hpp"
#include "app/setting_table.hpp"
#include "protocol/name_fold.hpp"
#include "protocol/wire.hpp"
#include "relay_fixture.hpp"
#include "support.hpp"
#include "text_messages.hpp"
#include "ui/chat/chat_commands.hpp"
#include "ui/web/password.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

TEST(NameFold, DisguisesFoldToOneName) {
  const struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Admin", "ADMIN", true},
      {"Admin", "Adm\xA0in", true},          // non-breaking space
      {"Admin", " Ad min\t", true},          // blanks of any kind
      {"Admin", "Ad\xADmin", true},          // soft hyphen
      {"Admin", "Adm\x81i\x8Dn\x9D", true},  // bytes Windows-1252 leaves undefined
      {"Admin", "Adm\x01in\x7F", true},      // control characters
      {"Admin", "\xC0\xD0m\xCCn", true},     // accented: A-grave, Eth, I-grave
      {"Admin",
       "\xE2"
       "dm\xEFn",
       true},                    // a-circumflex, i-diaeresis
      {"Admin", "Adm1n", true},  // 1 and i look alike
      {"Admin", "AdmIn", true},
      {"Admin", "Adm|n", true},
      {"Paul", "PauI", true},          // capital i and small L
      {"Bob", "B0B", true},            // 0 and o
      {"Strauss", "Strau\xDF", true},  // sharp s
      {"Oeuvre",
       "\x8C"
       "uvre",
       true},  // OE ligature
      {"Sasa",
       "\x8A"
       "a\x9A"
       "a",
       true},  // S and s with caron
      {"Admin", "Admin2", false},
      {"Admin", "Adman", false},
      {"Admin", "Admin.", false},
      {"Bob", "Rob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(FoldName(c.a) == FoldName(c.b), c.same) << FoldName(c.a) << " " << FoldName(c.b);
  }
  EXPECT_EQ(FoldName("\xA0 \xAD\t"), "");
}

TEST(ReservedNames, SettingReadsTheListOrSaysWhyNot) {
  const struct Case {
    const char* text;
    std::vector<std::string> names;  // the names read
    const char* why_not;             // "": read
  } cases[] = {
      {"", {}, ""},
      {"Admin@127.0.0.1,10.0.0.0/8; Mod@moderator; Host@ADMIN;", {"Admin", "Mod", "Host"}, ""},
      {"  Big Boss @ 127.0.0.1 , admin ", {"Big Boss"}, ""},
      {"J\xC3\xB6rg@admin", {"J\xC3\xB6rg"}, ""},  // UTF-8, as a Linux editor writes it
      {"J\xF6rg@admin", {"J\xC3\xB6rg"}, ""},      // Windows-1252, as Notepad may
      {"Admin", {}, "'Admin' names nobody who may use it (NAME@WHO)"},
      {"Admin@", {}, "'Admin@' names nobody who may use it (NAME@WHO)"},
      {"Admin@127.0.0.1,", {}, "'Admin@127.0.0.1,' names nobody who may use it (NAME@WHO)"},
      {"@admin", {}, "'@admin' has no name before @"},
      {"Admin@10.0.0.300",
       {},
       "'10.0.0.300' in 'Admin@10.0.0.300' is not an address "
       "(a.b.c.d[/n]), admin or moderator"},
      {"Admin@10.0.0.1/8",
       {},
       "'10.0.0.1/8' in 'Admin@10.0.0.1/8' is not an address "
       "(a.b.c.d[/n]), admin or moderator"},
      {"Admin@player",
       {},
       "'player' in 'Admin@player' is not an address (a.b.c.d[/n]), admin "
       "or moderator"},
      {"Admin@admin; ADM1N@moderator", {}, "'Admin' and 'ADM1N' are one name"},
      {"\xC2\xA0@admin", {}, "'\xC2\xA0' is blank once blanks and invisible characters go"},
      {"ABCDEFGHIJKLMNOPQRSTU@admin",
       {},
       "'ABCDEFGHIJKLMNOPQRSTU' is longer than a game name "
       "(20 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ReservedParse parsed = ParseReservedNames(c.text);
    EXPECT_EQ(parsed.why_not, c.why_not);
    std::vector<std::string> names;
    for (const ReservedName& name : parsed.names) names.push_back(name.name());
    EXPECT_EQ(names, c.names);
  }
  // Who may use a name: a listed address or network, or the role or above.
  const ReservedParse parsed = ParseReservedNames("Admin@127.0.0.1,10.0.0.0/8; Mod@moderator");
  ASSERT_EQ(parsed.names.size(), 2u);
  const ReservedName& admin = parsed.names[0];
  const ReservedName& mod = parsed.names[1];
  EXPECT_TRUE(admin.Allows(0x7F000001, Role::kPlayer));
  EXPECT_TRUE(admin.Allows(0x0A010203, Role::kPlayer));
  EXPECT_FALSE(admin.Allows(0x7F000002, Role::kAdmin));  // no role listed
  EXPECT_FALSE(mod.Allows(0x7F000001, Role::kPlayer));
  EXPECT_TRUE(mod.Allows(0x7F000001, Role::kModerator));
  EXPECT_TRUE(mod.Allows(0x7F000001, Role::kAdmin));
  EXPECT_EQ(FindReserved(parsed.names, std::string_view("m0D\0junk", 8)), &mod);
  EXPECT_EQ(FindReserved(parsed.names, "Moderator"), nullptr);
  EXPECT_EQ(FindReserved({}, "Admin"), nullptr);
}

// The settings file's row: a value that cannot be read is one note, and is
// kept so that the start refuses rather than run with no name reserved.
TEST(ReservedNames, UnreadableSettingIsOneNoteAndKept) {
  const std::string path =
      ::testing::TempDir() + "quorvane_reserved_" + std::to_string(std::random_device()()) + ".ini";
  {
    std::ofstream ini(path);
    ini << "[Access]\nRESERVED=Admin@127.0.0.1; Mod@mod\n";
  }
  std::vector<std::string> notes;
  SettingValues values;
  ReadSettingsSection(path, kAccessSection, notes, values);
  std::filesystem::remove(path);
  EXPECT_EQ(notes, std::vector<std::string>{
                       "Settings: [Access] RESERVED cannot be read: 'mod' in 'Mod@mod' is not an "
                       "address (a.b.c.d[/n]), admin or moderator; the server refuses to start "
                       "with it."});
  EXPECT_EQ(values.access.reserved, "Admin@127.0.0.1; Mod@mod");
}

constexpr const char kListed[] = "127.0.0.1";
constexpr const char kOther[] = "127.0.0.2";
constexpr const char kThird[] = "127.0.0.3";
constexpr const char kCode[] = "K7PQ2XMA";
constexpr const char kReserved[] = "Admin@127.0.0.1; Mod@moderator";
// Few rounds: the hash is only as slow as a test can bear.
constexpr std::uint32_t kTestIterations = 1000;

class ReservedNamesTest : public RelayTest {
 protected:
  // Access control with the reserved names, and chat commands with a
  // moderator's password, as the hosts start them.
  void Enable(bool private_mode, const std::string& reserved = kReserved,
              const std::string& prefix = "!") {
    AccessSettings access;
    access.private_mode = private_mode;
    access.join_code = kCode;
    access.reserved = reserved;
    access.command_prefix = prefix;
    ChatSettings chat;
    chat.commands = true;
    chat.prefix = prefix;
    chat.moderator_password_hash = web::HashPassword("mod-pass", kTestIterations);
    OnIo([this, access, chat] {
      auto control = std::make_unique<AccessControl>(*app_, access, dir_ + "/allow.txt",
                                                     dir_ + "/server.ini", 50ms);
      control->Allow(*ParseAddressRange(kListed), std::nullopt, "host");
      app_->SetAccessControl(control.get());
      app_->AddService(std::move(control));
      app_->AddService(std::make_unique<chat::ChatCommands>(*app_, chat));
      return 0;
    });
  }
  // The access control's reason not to start ("" : none).
  std::string StartRefusal() {
    return OnIo([this] { return app_->Access()->StartRefusal(); });
  }
};

TEST_F(ReservedNamesTest, PrivateServerHoldsTheNameUntilALoginItAllows) {
  Enable(true);
  Client ann(relay_port_, 0, kListed);
  ASSERT_EQ(ann.Register("admin"), 1);  // the listed address plays under the name
  ASSERT_TRUE(report_.WaitFor("admin logged in as User 1"));
  EXPECT_TRUE(report_.WaitFor("Reserved names: Admin, Mod."));

  // A disguise of Admin from elsewhere: held, and no login opens it.
  Client eve(relay_port_, 0, kOther);
  ASSERT_EQ(eve.Register("Adm\xA0In"), 2);
  ASSERT_TRUE(
      report_.WaitFor("Adm\xC2\xA0In (User: 2) from 127.0.0.2 took the reserved name "
                      "Admin: held in the lobby until it logs in."));
  EXPECT_EQ(eve.Read(wire::kTextLength), ServerText(kReservedSentence));
  eve.Write(PlayerText(2, std::string("!join ") + kCode));  // a join code does not open it
  EXPECT_EQ(eve.Read(wire::kTextLength), ServerText(kReservedSentence));
  eve.Write(PlayerText(2, "!login mod-pass"));
  EXPECT_EQ(eve.Read(wire::kTextLength, 30s),
            ServerText("Logged in as a moderator until you leave."));
  EXPECT_EQ(eve.Read(wire::kTextLength),
            ServerText("Your login does not open this name. Choose another name."));

  // Mod, for moderators: held until the moderator's login, then let in.
  Client mod(relay_port_, 0, kThird);
  ASSERT_EQ(mod.Register("M0D"), 3);
  EXPECT_EQ(mod.Read(wire::kTextLength), ServerText(kReservedSentence));
  mod.Write(PlayerText(3, "hello?"));
  EXPECT_EQ(mod.Read(wire::kTextLength), ServerText(kReservedSentence));
  mod.Write(PlayerText(3, "!login wrong"));
  EXPECT_EQ(mod.Read(wire::kTextLength, 30s), ServerText("Wrong password."));
  EXPECT_TRUE(ann.Silent());  // nobody heard of Eve or Mod
  EXPECT_EQ(report_.Rows(), (std::vector<std::pair<int, std::string>>{
                                {1, "admin"}, {2, "Adm\xC2\xA0In (held)"}, {3, "M0D (held)"}}));

  // The moderator's login lets the name in (from a fresh address: the wrong
  // password above put 127.0.0.3 in its penalty time).
  Client mod2(relay_port_, 0, "127.0.0.4");
  ASSERT_EQ(mod2.Register("mod"), 4);
  EXPECT_EQ(mod2.Read(wire::kTextLength), ServerText(kReservedSentence));
  mod2.Write(PlayerText(4, "!login mod-pass"));
  EXPECT_EQ(mod2.Read(wire::kTextLength, 30s),
            ServerText("Logged in as a moderator until you leave."));
  EXPECT_EQ(mod2.Read(wire::kTextLength), ServerText("Welcome in: you can play now."));
  EXPECT_EQ(ann.Read(wire::kTextLength), Notice(wire::MakeConnectNotice(4)));
  ASSERT_TRUE(
      report_.WaitFor("mod (User: 4) logged in and may use the reserved name Mod: "
                      "admitted."));
  mod2.Write(PlayerText(4, "hi"));
  EXPECT_EQ(ann.Read(wire::kTextLength), PlayerText(4, "hi"));
}

// With another [Chat] PREFIX the lobby says it and reads it: a held
// reserved name logs in with it, a held player joins with it, and the
// default '!' is only text.
TEST_F(ReservedNamesTest, TheLobbyUsesTheChatPrefix) {
  Enable(true, kReserved, "#");
  const std::string reserved_sentence = LobbySentence(kReservedSentence, "#");
  const std::string private_sentence = LobbySentence(kPrivateSentence, "#");
  Client ann(relay_port_, 0, kListed);
  ASSERT_EQ(ann.Register("Ann"), 1);
  ASSERT_TRUE(report_.WaitFor("Ann logged in as User 1"));

  Client mod(relay_port_, 0, kOther);
  ASSERT_EQ(mod.Register("Mod"), 2);
  EXPECT_EQ(mod.Read(wire::kTextLength), ServerText(reserved_sentence));
  mod.Write(PlayerText(2, "!login mod-pass"));
  EXPECT_EQ(mod.Read(wire::kTextLength), ServerText(reserved_sentence));
  mod.Write(PlayerText(2, "#login mod-pass"));
  EXPECT_EQ(mod.Read(wire::kTextLength, 30s),
            ServerText("Logged in as a moderator until you leave."));
  EXPECT_EQ(mod.Read(wire::kTextLength), ServerText("Welcome in: you can play now."));
  EXPECT_EQ(ann.Read(wire::kTextLength), Notice(wire::MakeConnectNotice(2)));

  Client bob(relay_port_, 0, kThird);
  ASSERT_EQ(bob.Register("Bob"), 3);
  EXPECT_EQ(bob.Read(wire::kTextLength), ServerText(private_sentence));
  bob.Write(PlayerText(3, std::string("!join ") + kCode));
  EXPECT_EQ(bob.Read(wire::kTextLength), ServerText(private_sentence));
  bob.Write(PlayerText(3, std::string("#join ") + kCode));
  EXPECT_EQ(bob.Read(wire::kTextLength), ServerText("Welcome in: you can play now."));
  EXPECT_EQ(ann.Read(wire::kTextLength), Notice(wire::MakeConnectNotice(3)));
}

TEST_F(ReservedNamesTest, PublicServerRefusesTheNameFromOtherAddresses) {
  Enable(false);
  Client ann(relay_port_, 0, kListed);
  ASSERT_EQ(ann.Register("Admin"), 1);
  ASSERT_TRUE(report_.WaitFor("Admin logged in as User 1"));
  Client bob(relay_port_, 0, kOther);
  ASSERT_EQ(bob.Register("Bob"), 2);  // a name nobody reserved plays anywhere
  EXPECT_EQ(ann.Read(wire::kTextLength), Notice(wire::MakeConnectNotice(2)));

  Client eve(relay_port_, 0, kOther);
  ASSERT_EQ(eve.Register("\xC0"
                         "dmin"),
            3);
  Bytes told;
  EXPECT_TRUE(eve.WaitClosed(5s, &told));
  EXPECT_EQ(told, ServerText(kReservedRefusal));
  EXPECT_TRUE(
      report_.WaitFor("\xC3\x80"
                      "dmin (User: 3) from 127.0.0.2 took the reserved name "
                      "Admin: refused."));
  EXPECT_TRUE(
      report_.WaitFor("\xC3\x80"
                      "dmin (User: 3) kicked. (reserved name)"));
  EXPECT_TRUE(ann.Silent());  // no connect notice and no departure notice
  EXPECT_TRUE(bob.Silent());
  // A role never opens a name on a public server: there is no lobby to log in from.
  Client mod(relay_port_, 0, kListed);
  ASSERT_EQ(mod.Register("Mod"), 3);
  Bytes told_mod;
  EXPECT_TRUE(mod.WaitClosed(5s, &told_mod));
  EXPECT_EQ(told_mod, ServerText(kReservedRefusal));
}

TEST_F(ReservedNamesTest, UnreadableNamesRefuseTheStartAndNoneReadsNoName) {
  Enable(false, "Admin@nowhere");
  ASSERT_TRUE(WaitUntil([&] { return !StartRefusal().empty(); }, 5s));
  EXPECT_EQ(StartRefusal(),
            "Server not started: [Access] RESERVED cannot be read ('nowhere' in 'Admin@nowhere' "
            "is not an address (a.b.c.d[/n]), admin or moderator).");
  // Nothing reserved and not private: no hold gate, every name plays.
  Client eve(relay_port_, 0, kOther);
  ASSERT_EQ(eve.Register("Admin"), 1);
  EXPECT_TRUE(report_.WaitFor("Admin logged in as User 1"));
  EXPECT_TRUE(eve.Silent());
}

}  // namespace
}  // namespace quorvane::test
