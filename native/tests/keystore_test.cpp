/*
 * Checks where a session, that is a token with its e-mail, ends up when it is stored, read,
 * cleared and copied at start-up, with the secret store and settings.json as its two homes. The
 * first tests call the keystore functions directly; the others go through the bridge commands, so
 * the answer a page gets and the log line that explains it are checked together. The tests set
 * faults on a shared fake store before the call they are meant to disturb, and the log text is
 * part of the contract: it tells which of the two places answered. The last test runs the session
 * code under a range of faults and searches the whole log for the credentials.
 */
#include "fake_secret_store.h"
#include "commands/persistence_commands.h"
#include "persistence_test_support.h"
#include "records/session.h"
#include "records/settings.h"

#include <shell/headless.h>

using namespace dorima;
using namespace dorima::testing;
using settings::Settings;

namespace {

// Distinctive on purpose: the last test searches the collected log for this text and for its first
// eight characters, so it must not resemble anything a log line could hold by chance.
const std::string token = "tok-5e9f0c1d-SECRET";
const std::string email = "someone.private@example.org";

// The session commands as a page calls them, on a fake secret store.
struct SessionCommands : CommandsThroughBridge {
    // The base class builds the core first, then the member initializer below makes the store, and
    // the body joins the two. By the time the body runs the pointer is no longer null.
    explicit SessionCommands(const std::filesystem::path& data_dir) : CommandsThroughBridge(data_dir) {
        // The pointer is shared, so a fault or item that a test sets on its own handle later is
        // seen by the commands at their next call.
        core.platform.secrets = store;
    }
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
};

} // namespace

TEST(Keystore, ErrorTextsNameTheStoreTheOperationAndTheAccount) {
    FakeSecretStore store;
    // One account gets all three faults, so each operation below meets its own. The reason in the
    // texts is the same; the verb in front of it (get, set, delete) is what tells the operations
    // apart.
    store.failing_lookups = {"auth_token"};
    store.refused_stores = {"auth_token"};
    store.failing_removals = {"auth_token"};
    EXPECT_EQ(keystore::read(&store, "auth_token").error(),
              "keyring get (auth_token): the collection is locked");
    EXPECT_EQ(keystore::write(&store, "auth_token", "x").error(),
              "keyring set (auth_token): the collection is locked");
    EXPECT_EQ(keystore::remove(&store, "auth_token").error(),
              "keyring delete (auth_token): the collection is locked");

    // With no store at all, the entry error comes back unchanged from every operation.
    const std::string no_store = "keyring entry (auth_email): no secret store on this system";
    // A null store is valid input for all four functions. Their shared verb, "entry", lets a log
    // reader tell a system without a store from a store that refused one operation.
    EXPECT_EQ(keystore::entry(nullptr, "auth_email").error(), no_store);
    EXPECT_EQ(keystore::read(nullptr, "auth_email").error(), no_store);
    EXPECT_EQ(keystore::write(nullptr, "auth_email", "x").error(), no_store);
    EXPECT_EQ(keystore::remove(nullptr, "auth_email").error(), no_store);
}

TEST(Keystore, ReadsTextMissingItemsAndRefusesDataThatIsNotUtf8) {
    FakeSecretStore store;
    // A missing item is a successful read that holds nullopt. Calling value() on an error would
    // throw, so this line also shows that absence is not reported as a failure.
    EXPECT_EQ(keystore::read(&store, "auth_token").value(), std::nullopt);
    ASSERT_TRUE(keystore::write(&store, "auth_token", "жетон"));
    EXPECT_EQ(keystore::read(&store, "auth_token").value(), "жетон");
    // Items are keyed by application id and account, joined with a slash. Looking at the first
    // item is enough because the store holds exactly one here.
    EXPECT_EQ(store.items.begin()->first, "app.dorima/auth_token");
    // Goes around keystore::write to plant bytes directly. 0xC3 opens a two-byte UTF-8 sequence
    // and nothing follows it, so the text is cut off in the middle of a character.
    store.put("auth_email", "a\xc3");
    EXPECT_EQ(keystore::read(&store, "auth_email").error(),
              "keyring get (auth_email): the stored data is not valid UTF-8");
    // The first call deletes the item, the second finds nothing, and both must succeed. Clearing a
    // session twice relies on this.
    EXPECT_TRUE(keystore::remove(&store, "auth_token"));
    EXPECT_TRUE(keystore::remove(&store, "auth_token")) << "a missing item is not an error";
}

TEST(Session, NothingStoredAnywhere) {
    TempDir dir;
    SessionCommands s(dir.data());
    std::string log = stderr_of([&] {
        EXPECT_EQ(s.call("get_auth_token"), Json(nullptr));
        EXPECT_EQ(s.call("get_auth_email"), Json(nullptr));
    });
    // Two reads, one line: finding no token is reported, finding no e-mail is silent.
    EXPECT_EQ(log, "[auth] no token (neither keychain nor settings)\n");
}

TEST(Session, StoredInBothPlacesAndReadFromTheStore) {
    TempDir dir;
    SessionCommands s(dir.data());
    std::string log = stderr_of([&] {
        // A command without a result answers with JSON null, which is how success looks to the
        // page.
        EXPECT_EQ(s.call("set_auth_session", {{"token", token}, {"email", email}}), Json(nullptr));
    });
    EXPECT_EQ(log, "[auth] session stored (keychain + settings.json mirror)\n");
    EXPECT_EQ(s.store->item("auth_token"), token);
    EXPECT_EQ(s.store->item("auth_email"), email);
    // There was no settings file before, so the first two fields show what a fresh one is filled
    // with when only the session is set.
    EXPECT_EQ(settings::load(dir.data()), (Settings{"F5", "clean", token, email}));

    // The store wins over the mirror.
    Settings mirror = settings::load(dir.data());
    // Only the token is made to differ. The e-mail is the same in both places, so its answer below
    // could not show where it was read.
    mirror.auth_token = "mirror-token";
    ASSERT_TRUE(settings::save(dir.data(), mirror));
    log = stderr_of([&] {
        EXPECT_EQ(s.call("get_auth_token"), Json(token));
        EXPECT_EQ(s.call("get_auth_email"), Json(email));
    });
    EXPECT_EQ(log, "[auth] token from keychain\n");
}

TEST(Session, AStoreThatRefusesWritesLeavesTheSessionInTheMirror) {
    TempDir dir;
    SessionCommands s(dir.data());
    s.store->refused_stores = {"auth_token", "auth_email"};
    std::string log = stderr_of([&] {
        EXPECT_EQ(s.call("set_auth_session", {{"token", token}, {"email", email}}), Json(nullptr));
    });
    // The command still succeeds, because the mirror took the session. The warning names just the
    // token, as the write stopped there.
    EXPECT_EQ(log,
              "[auth] WARN: keychain write failed (keyring set (auth_token): the collection is "
              "locked); session stored in settings.json only. Typical on unsigned dev "
              "binaries; signed prod builds normally use both.\n");
    EXPECT_EQ(s.store->calls, (std::vector<std::string>{"store auth_token"}))
        << "after a failed token write the e-mail is not written";
    // Lookups work in this test; the store simply has no items. That is why the line speaks of a
    // fallback and not of a failed read, which has a text of its own.
    log = stderr_of([&] {
        EXPECT_EQ(s.call("get_auth_token"), Json(token));
        EXPECT_EQ(s.call("get_auth_email"), Json(email));
    });
    EXPECT_EQ(log, "[auth] token from settings.json fallback\n");
}

TEST(Session, AnOlderStoredTokenWinsUntilAWriteSucceeds) {
    TempDir dir;
    SessionCommands s(dir.data());
    // A session from an earlier sign-in, present in the store before the new one arrives.
    s.store->put("auth_token", "older-token");
    s.store->put("auth_email", "older@example.org");
    // Refusing the token alone keeps the older pair whole: the token is written first, and after
    // its failure the e-mail is not tried. The newer session then exists in the mirror only.
    s.store->refused_stores = {"auth_token"};
    stderr_of([&] { s.call("set_auth_session", {{"token", token}, {"email", email}}); });
    // Reads ask the store first, so the older token still answers although settings.json holds a
    // newer one.
    stderr_of([&] { EXPECT_EQ(s.call("get_auth_token"), Json("older-token")); });

    // The next start copies the mirror over it once the store accepts writes again.
    s.store->refused_stores.clear();
    // Calls the start-up step directly on the same core in place of a restart. It takes token and
    // e-mail from settings.json and overwrites what the store had.
    EXPECT_EQ(stderr_of([&] { keychain_migration_step(s.app, s.core); }),
              "[settings] auth session mirrored to keychain\n");
    stderr_of([&] { EXPECT_EQ(s.call("get_auth_token"), Json(token)); });
}

TEST(Session, TokenWrittenButEmailRefused) {
    TempDir dir;
    SessionCommands s(dir.data());
    s.store->put("auth_email", "earlier@example.org");
    s.store->refused_stores = {"auth_email"};
    std::string log = stderr_of([&] {
        EXPECT_EQ(s.call("set_auth_session", {{"token", token}, {"email", email}}), Json(nullptr));
    });
    // Matches the start of the warning only, since its remaining text is compared in full in the
    // test where both writes are refused.
    EXPECT_NE(log.find("[auth] WARN: keychain write failed (keyring set (auth_email): "),
              std::string::npos)
        << log;
    // A token that was written is not taken back when the e-mail fails. The store now pairs the
    // new token with the earlier address, while the mirror has both new values.
    EXPECT_EQ(s.store->item("auth_token"), token);
    // The store has an e-mail item, so it answers and the newer address in the mirror is not
    // consulted.
    EXPECT_EQ(s.call("get_auth_email"), Json("earlier@example.org"));
    EXPECT_EQ(settings::load(dir.data()).auth_email, email);
}

TEST(Session, ReadFailuresAndUnreadableItemsFallBackToTheMirror) {
    struct Case {
        const char* name;
        // A function and not a value, because every round builds its own store and the fault has
        // to be applied to that one.
        std::function<void(FakeSecretStore&)> fault;
        // Holds the word ACCOUNT where the message names the account, so one text serves both the
        // token and the e-mail.
        const char* error;
    };
    const Case cases[] = {
        {"lookup fails",
         [](FakeSecretStore& f) {
             f.failing_lookups = {"auth_token", "auth_email"};
         },
         "keyring get (ACCOUNT): the collection is locked"},
        {"data not UTF-8",
         [](FakeSecretStore& f) {
             // Neither 0xFF nor 0xFE can occur in UTF-8. The e-mail gets a subtler case: 0xC0 0xAF
             // is an overlong form of the slash, which a check of lead and continuation bytes
             // alone would let through.
             f.put("auth_token", "\xff\xfe");
             f.put("auth_email", "\xc0\xaf");
         },
         "keyring get (ACCOUNT): the stored data is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two faults, each with and without a mirror, make four rounds. Each has a fresh directory
        // and store, so nothing carries over.
        for (bool mirrored : {true, false}) {
            SCOPED_TRACE(mirrored ? "with a mirror" : "without a mirror");
            TempDir dir;
            SessionCommands s(dir.data());
            if (mirrored) {
                ASSERT_TRUE(settings::save(dir.data(), Settings{"F5", "clean", token, email}));
            }
            c.fault(*s.store);
            auto expected_line = [&](const std::string& account) {
                // Works on a copy, as replace() changes the string in place. The 7 is the length
                // of ACCOUNT; a case text without that word would make replace() throw.
                std::string error = c.error;
                error.replace(error.find("ACCOUNT"), 7, account);
                return "[auth] keychain read failed (" + error + "); using settings.json\n";
            };
            std::string log = stderr_of([&] {
                // Without a mirror the page gets null and no error, the same answer as when nobody
                // is signed in.
                EXPECT_EQ(s.call("get_auth_token"), mirrored ? Json(token) : Json(nullptr));
            });
            // The failed read is the whole story in the log. In particular, the "no token" line of
            // an empty system does not follow it when the mirror is empty too.
            EXPECT_EQ(log, expected_line("auth_token")) << "no further line";
            log = stderr_of([&] {
                EXPECT_EQ(s.call("get_auth_email"), mirrored ? Json(email) : Json(nullptr));
            });
            EXPECT_EQ(log, expected_line("auth_email"));
        }
    }
}

TEST(Session, ClearDeletesBothItemsAndEmptiesTheMirror) {
    TempDir dir;
    SessionCommands s(dir.data());
    stderr_of([&] { s.call("set_auth_session", {{"token", token}, {"email", email}}); });
    // Forgets the two writes made by signing in, so that the list compared below holds the
    // removals alone.
    s.store->calls.clear();
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(s.call("clear_auth_session"), Json(nullptr)); }),
              "[auth] session cleared\n");
    EXPECT_EQ(s.store->calls, (std::vector<std::string>{"remove auth_token", "remove auth_email"}));
    EXPECT_TRUE(s.store->items.empty());
    // The mirror is back to plain defaults, with both session fields empty.
    EXPECT_EQ(settings::load(dir.data()), Settings{});
    EXPECT_EQ(stderr_of([&] { s.call("clear_auth_session"); }), "[auth] session cleared\n")
        << "no items is not a failure";

    // Failed deletions are logged one by one and do not stop the clearing.
    s.store->put("auth_email", email);
    // The fault belongs to the account, not to an item: removing auth_token fails although the
    // earlier clearing already took that item out.
    s.store->failing_removals = {"auth_token"};
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(s.call("clear_auth_session"), Json(nullptr)); }),
              "[keystore] keyring delete (auth_token): the collection is locked\n"
              "[auth] session cleared\n");
    EXPECT_FALSE(s.store->item("auth_email"));
}

TEST(Session, ASettingsFileThatCannotBeWrittenFailsTheCommandsWithTheSaveError) {
    TempDir dir;
    SessionCommands s(dir.data());
    // A directory in the place of the file makes the write fail for every user, root included,
    // which permission bits would not do.
    std::filesystem::create_directories(dir.data() / "settings.json");
    // What follows this prefix is the system's own wording, so the tests below compare only the
    // beginning.
    const std::string write_error = "write \"" + (dir.data() / "settings.json").string() + "\": ";
    std::string log = stderr_of([&] {
        auto set = s.call("set_auth_session", {{"token", token}, {"email", email}});
        // ASSERT leaves just the lambda when it fails; the checks after it still run.
        ASSERT_FALSE(set);
        EXPECT_TRUE(set.error().starts_with(write_error)) << set.error();
    });
    // The save error goes to the caller as the command's result and is not logged as well.
    EXPECT_EQ(log, "");
    EXPECT_EQ(s.store->item("auth_token"), token) << "what the store got stays there";
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(s.call("get_auth_token"), Json(token)); }),
              "[auth] token from keychain\n");
    // Clearing reports the failed save too, but only after the store items were removed, as the
    // last check shows.
    auto cleared = s.call("clear_auth_session");
    ASSERT_FALSE(cleared);
    EXPECT_TRUE(cleared.error().starts_with(write_error)) << cleared.error();
    EXPECT_TRUE(s.store->items.empty()) << "the items are gone even so";
}

TEST(Session, StartUpCopiesACompleteMirrorIntoTheStore) {
    struct Case {
        const char* name;
        Settings mirror;
        std::set<std::string> refused;
        std::string log;
        // The exact store calls in order. An empty list means the step must not touch the store at
        // all.
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no session", Settings{}, {}, "", {}},
        {"token without e-mail", Settings{"F5", "clean", token, {}}, {}, "", {}},
        {"e-mail without token", Settings{"F5", "clean", {}, email}, {}, "", {}},
        {"complete",
         Settings{"F5", "clean", token, email},
         {},
         "[settings] auth session mirrored to keychain\n",
         {"store auth_token", "store auth_email"}},
        {"token refused",
         Settings{"F5", "clean", token, email},
         {"auth_token"},
         "[settings] keychain write skipped: keyring set (auth_token): the collection is locked\n",
         {"store auth_token"}},
        {"e-mail refused",
         Settings{"F5", "clean", token, email},
         {"auth_email"},
         "[settings] keychain write skipped: keyring set (auth_email): the collection is locked\n",
         {"store auth_token", "store auth_email"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SessionCommands s(dir.data());
        // The "no session" round runs without a settings file, as on a first start.
        if (c.mirror != Settings{}) {
            ASSERT_TRUE(settings::save(dir.data(), c.mirror));
        }
        const std::string before = file_text(dir.data() / "settings.json");
        s.store->refused_stores = c.refused;
        // The step succeeds in every round, also when the store refuses: a failed copy is worth a
        // log line but must not stop the start-up.
        EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keychain_migration_step(s.app, s.core)); }), c.log);
        // The order shows here. A refused token ends the step after one call, while a refused
        // e-mail is noticed at the second, with the token already stored.
        EXPECT_EQ(s.store->calls, c.calls);
        EXPECT_EQ(file_text(dir.data() / "settings.json"), before) << "the file is not changed";
    }
}

TEST(Session, WithoutAnyStoreTheMirrorCarriesTheSession) {
    TempDir dir;
    SessionCommands s(dir.data());
    // Takes away the fake that the constructor installed. It has to happen before the first
    // command, since each command looks at the core's store.
    s.core.platform.secrets = nullptr;
    std::string log = stderr_of([&] {
        EXPECT_EQ(s.call("set_auth_session", {{"token", token}, {"email", email}}), Json(nullptr));
        EXPECT_EQ(s.call("get_auth_token"), Json(token));
        EXPECT_EQ(s.call("get_auth_email"), Json(email));
    });
    // Three calls, three entries. Unlike an e-mail that is merely absent, an e-mail that could not
    // be looked up is logged.
    EXPECT_EQ(log,
              "[auth] WARN: keychain write failed (keyring entry (auth_token): no secret store on "
              "this system); session stored in settings.json only. Typical on unsigned dev "
              "binaries; signed prod builds normally use both.\n"
              "[auth] keychain read failed (keyring entry (auth_token): no secret store on this "
              "system); using settings.json\n"
              "[auth] keychain read failed (keyring entry (auth_email): no secret store on this "
              "system); using settings.json\n");
}

// Every path of the session code, each with the token and the address in play: none of
// the diagnostic lines may carry either.
TEST(Session, NoLogLineCarriesTheTokenOrTheAddress) {
    // Collects the log of every round: six faults, each with and without damaged files, make
    // twelve.
    std::string all;
    auto run_every_path = [&](const std::function<void(FakeSecretStore&)>& fault,
                              bool broken_file) {
        TempDir dir;
        SessionCommands s(dir.data());
        fault(*s.store);
        all += stderr_of([&] {
            // These first reads come before the session is set, so they meet the items exactly as
            // the fault planted them.
            s.call("get_auth_token");
            s.call("get_auth_email");
            s.call("set_auth_session", {{"token", token}, {"email", email}});
            keychain_migration_step(s.app, s.core);
            s.call("get_auth_token");
            s.call("get_auth_email");
            if (broken_file) {
                // A mirror that no longer parses, right inside the token.
                put_file(dir.data() / "settings.json", "{\"hotkey\":\"F5\",\"auth_token\":\"" +
                                                           token + "\n\",\"auth_email\":\"" +
                                                           email + "\"}");
                s.call("get_auth_token");
                // The second damaged form repeats the auth_email key, so a complaint about the
                // duplicate has the address at hand.
                put_file(dir.data() / "settings.json", "{\"hotkey\":\"F5\",\"auth_token\":\"" +
                                                           token + "\",\"auth_email\":\"" + email +
                                                           "\",\"auth_email\":\"" + email + "\"}");
                s.call("get_auth_email");
                // In the third form the object is complete and the address follows as a second
                // value, where a message about trailing text could quote it.
                put_file(dir.data() / "settings.json",
                         "{\"hotkey\":\"F5\",\"auth_token\":\"" + token + "\"} \"" + email + "\"");
                s.call("get_auth_email");
            }
            s.call("clear_auth_session");
            s.call("get_auth_token");
            // Runs the settings part of the start-up as well, on whatever file the clearing left
            // behind.
            settings_step(s.app, s.core);
        });
    };
    const std::vector<std::function<void(FakeSecretStore&)>> faults = {
        [](FakeSecretStore&) {},
        [](FakeSecretStore& f) {
            f.refused_stores = {"auth_token", "auth_email"};
        },
        [](FakeSecretStore& f) { f.refused_stores = {"auth_email"}; },
        [](FakeSecretStore& f) {
            f.failing_lookups = {"auth_token", "auth_email"};
        },
        [](FakeSecretStore& f) {
            f.failing_removals = {"auth_token", "auth_email"};
        },
        [](FakeSecretStore& f) {
            // The items hold the real values plus one invalid byte, so the UTF-8 error arises with
            // the secret in hand.
            f.put("auth_token", token + "\xff");
            f.put("auth_email", email + "\xff");
        },
    };
    for (const auto& fault : faults) {
        run_every_path(fault, false);
        run_every_path(fault, true);
    }
    // The searches for the secrets would also succeed on an empty log, so first make sure that a
    // store read and a parse failure were really logged.
    EXPECT_NE(all.find("[auth] token from keychain"), std::string::npos) << "the paths ran";
    EXPECT_NE(all.find("[settings] failed to parse"), std::string::npos) << "the paths ran";
    EXPECT_EQ(all.find(token), std::string::npos) << all;
    EXPECT_EQ(all.find(email), std::string::npos) << all;
    // Shorter pieces catch a message that quotes the value cut off at either end, which the
    // full-length searches would not find.
    EXPECT_EQ(all.find("tok-5e9f"), std::string::npos) << "not even a part of it";
    EXPECT_EQ(all.find("private@"), std::string::npos) << "not even a part of it";
}
