// The API as the product sees it, over real HTTP on loopback.

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_client.h"

namespace devservice::test {
namespace {

// ServiceTest brings client(), start(), service_ and port_. A test that uses client() at once
// talks to the service the fixture already runs, while one that needs other options calls start()
// first and takes its clients after that.
class Api : public ServiceTest {};

const std::string kCors = "Access-Control-Allow-Origin";

// Walks one account from an unknown address to password login. The steps lean on each other: the
// code gives the first token, that token sets and changes the password, and login with the changed
// password gives the second token, which outlives the first.
TEST_F(Api, SignInByCodeThenPasswordAndOut) {
    Client c = client();
    EXPECT_EQ(c.post_json("/auth/check-email", {{"email", "anna@example.com"}}).data(),
              (json{{"hasPassword", false}, {"exists", false}}));

    // The address is taken trimmed and lower-cased, and the code is "mailed" as one line.
    ASSERT_EQ(c.post_json("/auth/request", {{"email", "  Anna@Example.COM "}}).status, 200);
    // Needs a name of its own: the smatch below keeps iterators into mail[0], so m[1] is only
    // readable while this vector lives.
    auto mail = mail_lines();
    ASSERT_EQ(mail.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(mail[0], m, std::regex(R"(\[mail\] to=anna@example\.com code=(\d{6}))")))
        << mail[0];
    const std::string code = m[1];
    EXPECT_EQ(c.get("/dev/last-code?email=anna%40example.com").data()["code"], code);

    // The code is not known beforehand, so a fixed wrong guess could turn out right; the guess
    // switches when it equals the code.
    std::string wrong = code == "000000" ? "111111" : "000000";
    Answer refused = c.post_json("/auth/verify", {{"email", "anna@example.com"}, {"code", wrong}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Неверный код. Осталось попыток: 4");

    Answer verified = c.post_json("/auth/verify", {{"email", "ANNA@example.com"}, {"code", code}});
    ASSERT_EQ(verified.status, 200) << verified.body;
    const std::string token = verified.data()["token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(verified.data()["user"]["email"], "anna@example.com");
    EXPECT_EQ(c.post_json("/auth/verify", {{"email", "anna@example.com"}, {"code", code}}).error(),
              "Код истёк. Запросите новый.");

    // Password: refused short, set, then required to change it.
    EXPECT_EQ(c.post_json("/auth/set-password", {{"newPassword", "1234567"}}, token).error(),
              "Пароль должен быть минимум 8 символов");
    // Eight characters, the shortest length accepted, though 14 bytes in UTF-8, since the six
    // Cyrillic letters take two each.
    EXPECT_EQ(c.post_json("/auth/set-password", {{"newPassword", "пароль12"}}, token).status, 200);
    EXPECT_EQ(
        c.post_json("/auth/check-email", {{"email", "anna@example.com"}}).data()["hasPassword"],
        true);
    EXPECT_EQ(c.post_json("/auth/set-password", {{"newPassword", "другой-пароль"}}, token).error(),
              "Укажите текущий пароль");
    Answer bad_current =
        c.post_json("/auth/set-password",
                    {{"newPassword", "другой-пароль"}, {"currentPassword", "nope-nope"}}, token);
    EXPECT_EQ(bad_current.status, 403);
    EXPECT_EQ(c.post_json("/auth/set-password",
                          {{"newPassword", "другой-пароль"}, {"currentPassword", "пароль12"}},
                          token)
                  .status,
              200);

    Answer bad_login =
        c.post_json("/auth/login", {{"email", "anna@example.com"}, {"password", "пароль12"}});
    EXPECT_EQ(bad_login.status, 401);
    EXPECT_EQ(bad_login.error(), "Неверный email или пароль");
    Answer login =
        c.post_json("/auth/login", {{"email", "Anna@example.com"}, {"password", "другой-пароль"}});
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.data()["user"]["email"], "anna@example.com");
    const std::string second = login.data()["token"];
    EXPECT_NE(second, token);

    // A token names its own account, whatever other sessions exist.
    EXPECT_EQ(c.get("/auth/me", token).data(),
              (json{{"user", {{"email", "anna@example.com"}, {"hasPassword", true}}}}));
    EXPECT_EQ(c.post_raw("/auth/logout", "", "", token).status, 200);
    EXPECT_EQ(c.get("/auth/me", token).status, 401);
    EXPECT_EQ(c.get("/auth/me", second).data()["user"]["email"], "anna@example.com");
    EXPECT_EQ(c.get("/billing/status", token).status, 401);
    EXPECT_EQ(c.get("/billing/status", second).status, 200); // other sessions live on
}

// Shows both limits on a mailed code: the wait before another is sent and the five attempts to
// enter it. The closing sign_in asks for a new code for the same address straight away, so a spent
// code must not hold the next one back the way a good one does.
TEST_F(Api, FiveWrongCodesSpendTheCode) {
    Client c = client();
    ASSERT_EQ(c.post_json("/auth/request", {{"email", "b@example.com"}}).status, 200);
    std::string code = c.get("/dev/last-code?email=b@example.com").data()["code"];
    // While it is good, the code is not mailed again for a minute; the answer says when.
    Answer again = c.post_json("/auth/request", {{"email", "B@example.com"}});
    EXPECT_EQ(again.status, 429);
    // The seconds left depend on how fast the test runs, so the value is only bounded to 1..60 and
    // then used to build the expected message, which ties the number in the text to the field.
    const int wait = again.data()["retry_after"];
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 60);
    EXPECT_EQ(again.error(),
              "Код уже отправлен. Новый можно запросить через " + std::to_string(wait) + " с");
    EXPECT_EQ(c.get("/dev/last-code?email=b@example.com").data()["code"], code);
    std::string wrong = code == "999999" ? "999998" : "999999";
    for (int left = 4; left >= 1; --left)
        EXPECT_EQ(
            c.post_json("/auth/verify", {{"email", "b@example.com"}, {"code", wrong}}).error(),
            "Неверный код. Осталось попыток: " + std::to_string(left));
    Answer fifth = c.post_json("/auth/verify", {{"email", "b@example.com"}, {"code", wrong}});
    EXPECT_EQ(fifth.status, 429);
    EXPECT_EQ(fifth.error(), "Слишком много попыток. Запросите новый код.");
    // After five misses even the right code is refused with 429, so a lucky sixth guess gains
    // nothing.
    EXPECT_EQ(c.post_json("/auth/verify", {{"email", "b@example.com"}, {"code", code}}).status,
              429);
    // A new code starts over.
    EXPECT_FALSE(c.sign_in("b@example.com").empty());
}

TEST_F(Api, RefusesBadRequestsWithJsonErrorsAndCors) {
    Client c = client();
    // This account signs in by code and never gets a password, which the login row expecting
    // «пароль не задан» depends on.
    const std::string token = c.sign_in("t@example.com");
    ASSERT_FALSE(token.empty());
    std::string long_subject;
    // 201 letters, one above the limit of 200 that the error names; each takes two bytes, so the
    // subject is 402 bytes long.
    for (int i = 0; i < 201; ++i)
        long_subject += "я";
    enum class Auth { none, valid, bogus };
    // One request and the refusal expected for it. The rows run in order against one service and
    // one account, so a new row must not succeed in changing that account, for example by setting
    // its password.
    struct Case {
        const char* method;
        std::string path;
        std::string content_type;
        std::string body;
        Auth auth;
        int status;
        std::string error; // substring
    } cases[] = {
        {"POST", "/auth/check-email", "text/plain", R"({"email":"a@b.c"})", Auth::none, 415,
         "application/json"},
        {"POST", "/auth/check-email", "application/json", "{not json", Auth::none, 400,
         "Некорректный JSON"},
        {"POST", "/auth/check-email", "application/json", "[1]", Auth::none, 400,
         "Ожидается JSON-объект"},
        {"POST", "/auth/check-email", "application/json", R"({"email":5})", Auth::none, 400,
         "Укажите email"},
        {"POST", "/auth/check-email", "application/json", R"({"email":"nope"})", Auth::none, 400,
         "Некорректный email"},
        {"POST", "/auth/request", "application/json",
         R"({"email":")" + std::string(100000, 'a') + "@b.c\"}", Auth::none, 413,
         "Слишком большой запрос"},
        {"POST", "/auth/verify", "application/json", R"({"email":"a@b.c","code":"12a456"})",
         Auth::none, 400, "Код состоит из 6 цифр"},
        {"POST", "/auth/verify", "application/json", R"({"email":"a@b.c","code":"123456"})",
         Auth::none, 400, "не запрашивался"},
        {"POST", "/auth/login", "application/json",
         R"({"email":"nobody@b.c","password":"12345678"})", Auth::none, 401,
         "Неверный email или пароль"},
        {"POST", "/auth/login", "application/json",
         R"({"email":"t@example.com","password":"12345678"})", Auth::none, 400, "пароль не задан"},
        {"POST", "/auth/set-password", "application/json", R"({"newPassword":"12345678"})",
         Auth::none, 401, "Требуется вход"},
        {"GET", "/billing/status", "", "", Auth::none, 401, "Требуется вход"},
        {"GET", "/billing/status", "", "", Auth::bogus, 401, "Сессия недействительна"},
        {"POST", "/auth/logout", "", "", Auth::bogus, 401, "Сессия недействительна"},
        {"GET", "/auth/me", "", "", Auth::none, 401, "Требуется вход"},
        {"GET", "/auth/me", "", "", Auth::bogus, 401, "Сессия недействительна"},
        {"POST", "/billing/payg/toggle", "application/json", R"({"enabled":"yes"})", Auth::valid,
         400, "enabled"},
        {"POST", "/billing/checkout", "application/json", R"({"plan":"gold"})", Auth::valid, 400,
         "Неизвестный тариф"},
        {"POST", "/api/support", "application/json", R"({"subject":"   ","body":"x"})", Auth::valid,
         400, "Заполните тему и текст"},
        {"POST", "/api/support", "application/json",
         json{{"subject", long_subject}, {"body", "текст"}}.dump(), Auth::valid, 400,
         "200 символов"},
        {"GET", "/api/support/T-9999", "", "", Auth::valid, 404, "Обращение не найдено"},
        {"POST", "/api/support/T-9999/reply", "application/json", R"({"body":"x"})", Auth::valid,
         404, "Обращение не найдено"},
        {"GET", "/api/support/me", "", "", Auth::none, 401, "Требуется вход"},
        {"GET", "/releases/latest.json", "", "", Auth::none, 404, "--releases"},
        {"GET", "/nowhere", "", "", Auth::none, 404, "Не найдено"},
        {"DELETE", "/auth/login", "", "", Auth::none, 405, "Метод не поддерживается"},
        {"GET", "/dev/last-code?email=none@x.y", "", "", Auth::none, 404, "не отправлялся"},
        {"POST", "/dev/faults", "application/json", R"({"path":"nope"})", Auth::none, 400, "path"},
        {"POST", "/dev/faults", "application/json", R"({"path":"/x","status":99})", Auth::none, 400,
         "status"},
        {"POST", "/dev/account", "application/json",
         R"({"email":"t@example.com","used_audio_seconds":-1})", Auth::none, 400,
         "used_audio_seconds"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path.substr(0, 60));
        httplib::Headers headers;
        if (k.auth == Auth::valid)
            headers.emplace("Authorization", "Bearer " + token);
        if (k.auth == Auth::bogus)
            headers.emplace("Authorization", "Bearer " + std::string(64, 'f'));
        Answer a = c.send(k.method, k.path, headers, k.body, k.content_type);
        EXPECT_EQ(a.status, k.status) << a.body;
        EXPECT_NE(a.error().find(k.error), std::string::npos) << a.body;
        // Refusals carry the CORS header too, or a browser page could not read the JSON error;
        // paths under /dev/ must go without it.
        EXPECT_EQ(a.header(kCors), k.path.starts_with("/dev/") ? "" : "*");
    }
}

// A browser sends the preflight without credentials, so it has to be answered with no token, on
// paths with a query or an escaped slash as well. Without Authorization among the allowed headers
// the browser would not send the real request.
TEST_F(Api, PreflightAllowsTheAppOriginWithAuthorization) {
    for (const char* path :
         {"/transcribe?stream=1", "/auth/check-email", "/api/support/a%2Fb/reply"}) {
        SCOPED_TRACE(path);
        Answer a =
            client().send("OPTIONS", path,
                          {{"Origin", "app://localhost"},
                           {"Access-Control-Request-Method", "POST"},
                           {"Access-Control-Request-Headers", "authorization,content-type"}});
        EXPECT_EQ(a.status, 204);
        auto header = [&](const char* name) { return a.header(name); };
        EXPECT_EQ(header("Access-Control-Allow-Origin"), "*");
        EXPECT_NE(header("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
        EXPECT_NE(header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    }
}

TEST_F(Api, BodiesOverTheLimitAre413) {
    ServiceOptions small;
    // 1 << 20 is 1,048,576 bytes, while 40 s of 16 kHz, 16-bit mono sound is 16000 * 2 * 40 =
    // 1,280,000 bytes before the form around it, so the upload is over the limit by its audio
    // alone.
    small.max_body_bytes = 1 << 20;
    start(small);
    std::string token = client().sign_in("big@example.com");
    Answer a = client().transcribe(
        "?stream=1", token, Client::upload(make_wav(16000, 40, 440), "final.wav", true)); // 1.28 MB
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.error(), "Слишком большой запрос");
}

// The closing quota check has a point because several of the refused uploads hold a full second of
// sound: counting before checking would leave used_audio_seconds above 0.
TEST_F(Api, TranscribeChecksItsUpload) {
    Client c = client();
    const std::string token = c.sign_in("u@example.com");
    // A good recording for the rows whose fault lies elsewhere: the mode, the part's content type,
    // the postprocess value or the style. Each of those refusals can then only come from the fault
    // the row names.
    const std::string wav = make_wav(16000, 1.0, 440);
    struct Case {
        const char* name;
        std::string query;
        std::vector<Part> parts;
        int status;
        std::string error;
    } cases[] = {
        {"no mode", "", Client::upload(wav, "final.wav", true), 400, "preview=1 или stream=1"},
        {"both modes", "?preview=1&stream=1", Client::upload(wav, "final.wav", true), 400,
         "preview=1 или stream=1"},
        {"no audio", "?preview=1", {{"postprocess", "false", "", ""}}, 400, "Нет части audio"},
        {"audio not wav",
         "?preview=1",
         {{"audio", wav, "partial.wav", "application/octet-stream"}},
         415,
         "audio/wav"},
        {"stereo", "?preview=1",
         Client::upload(make_wav(16000, 1.0, 440, 0.5, 2), "partial.wav", false), 400, "моно"},
        {"8 bit", "?stream=1",
         Client::upload(make_wav(16000, 1.0, 440, 0.5, 1, 8), "final.wav", true), 400, "16 бит"},
        {"not a wav",
         "?stream=1",
         {{"audio", "hello", "final.wav", "audio/wav"}},
         400,
         "Некорректное аудио"},
        {"bad postprocess",
         "?stream=1",
         {{"audio", wav, "final.wav", "audio/wav"}, {"postprocess", "maybe", "", ""}},
         400,
         "postprocess"},
        {"unknown style", "?stream=1", Client::upload(wav, "final.wav", true, "formal"), 400,
         "Неизвестный стиль"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Answer a = c.transcribe(k.query, token, k.parts);
        EXPECT_EQ(a.status, k.status) << a.body;
        EXPECT_NE(a.error().find(k.error), std::string::npos) << a.body;
    }
    EXPECT_EQ(c.post_json("/transcribe?preview=1", {{"audio", "x"}}, token).status, 415);
    EXPECT_EQ(c.transcribe("?preview=1", "", Client::upload(wav, "partial.wav", false)).status,
              401);
    // Nothing refused was counted.
    EXPECT_EQ(c.get("/billing/status", token).data()["quota"]["used_audio_seconds"], 0);
}

TEST_F(Api, PreviewIsRawAndFreeStreamIsStyledAndCounted) {
    Client c = client();
    const std::string token = c.sign_in("s@example.com");
    Answer preview = c.transcribe("?preview=1", token,
                                  Client::upload(make_wav(16000, 2.0, 440), "partial.wav", false));
    ASSERT_EQ(preview.status, 200);
    // The numbers follow from the sine: 2 s prints as 2,0; a sine at half of full scale has an RMS
    // of 0.5 / √2 = 0.354, and 20 * log10(0.354) is -9.03, rounded to -9; one unbroken tone is one
    // stretch of sound.
    EXPECT_EQ(preview.data()["raw"], "ну вот запись длится 2,0 секунды громче всего звучит частота "
                                     "440 гц средний уровень минус 9 дб "
                                     "звук слышен в 1 фрагменте");
    EXPECT_EQ(c.get("/billing/status", token).data()["quota"]["used_audio_seconds"], 0);

    StreamAnswer email = c.transcribe_stream(
        token, Client::upload(make_wav(16000, 3.0, 880), "final.wav", true, "email"));
    ASSERT_EQ(email.status, 200);
    auto lines = email.lines();
    // The silent upload below shows raw as the first line and done as the last, so a text that is
    // not empty must bring at least one more between them.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back()["type"], "done");
    std::string done = lines.back()["text"];
    EXPECT_TRUE(done.starts_with("Здравствуйте!")) << done;
    EXPECT_NE(done.find("880 Гц"), std::string::npos) << done;

    // Without a style the text is the clean-up; without post-processing it is the raw one.
    auto done_of = [&](std::vector<Part> parts) {
        return c.transcribe_stream(token, parts).lines().back()["text"];
    };
    EXPECT_TRUE(done_of(Client::upload(make_wav(16000, 1.0, 500), "final.wav", true))
                    .get<std::string>()
                    .starts_with("Запись длится 1,0 секунды."));
    // The style is task but postprocess is false, so the style is ignored and the raw wording
    // comes back.
    EXPECT_TRUE(done_of(Client::upload(make_wav(16000, 1.0, 500), "pending.wav", false, "task"))
                    .get<std::string>()
                    .starts_with("ну вот запись"));

    // Read before the silent upload: 3 s for the email and 1 s for each of the two texts after it
    // make 5, and the 2 s preview is left out. The sums are floating point, hence EXPECT_NEAR.
    json quota = c.get("/billing/status", token).data()["quota"];
    EXPECT_NEAR(quota["used_audio_seconds"].get<double>(), 5.0, 1e-6);
    EXPECT_NEAR(quota["daily_used_audio_seconds"].get<double>(), 5.0, 1e-6);

    // Silence is heard as nothing, as a real recogniser would.
    auto silent = c.transcribe_stream(
                       token, Client::upload(make_wav(16000, 1.0, 440, 0.0), "final.wav", true))
                      .lines();
    EXPECT_EQ(silent.front(), (json{{"type", "raw"}, {"text", ""}}));
    EXPECT_EQ(silent.back(), (json{{"type", "done"}, {"text", ""}}));
}

TEST_F(Api, BillingStatusHasEveryFieldTheProductReads) {
    Client c = client();
    json s = c.get("/billing/status", c.sign_in("f@example.com")).data();
    EXPECT_EQ(s["plan"], "free");
    EXPECT_EQ(s["legacy_unlimited"], false);
    // contains() has to come first: operator[] on a json object that is not const inserts a
    // missing key as null, so is_null() alone would pass for a field that was never sent.
    EXPECT_TRUE(s.contains("active_until") && s["active_until"].is_null());
    EXPECT_EQ(s["quota"]["monthly_audio_seconds"], 1200);
    EXPECT_EQ(s["quota"]["used_audio_seconds"], 0);
    EXPECT_EQ(s["quota"]["daily_used_audio_seconds"], 0);
    EXPECT_TRUE(s["quota"].contains("daily_audio_seconds") &&
                s["quota"]["daily_audio_seconds"].is_null());
    for (const char* key : {"available", "enabled"})
        EXPECT_TRUE(s["payg"][key].is_boolean()) << key;
    for (const char* key : {"kopeks_per_minute", "used_kopeks_this_month", "monthly_cap_kopeks"})
        EXPECT_TRUE(s["payg"][key].is_number_integer()) << key;
}

// Moves one account through its limits by setting the counters with /dev/account instead of
// sending 20 minutes of sound. The steps share that account, so each starts from the counters the
// one before it left.
TEST_F(Api, QuotaRefusesWith402UnlessPayAsYouGoWhichBillsUpToItsCap) {
    Client c = client();
    const std::string token = c.sign_in("q@example.com");
    auto stream = [&] {
        return c.transcribe_stream(token,
                                   Client::upload(make_wav(8000, 3.0, 300), "final.wav", true));
    };
    ASSERT_EQ(
        c.post_json("/dev/account", {{"email", "q@example.com"}, {"used_audio_seconds", 1200}})
            .status,
        200);

    Answer refused = c.transcribe("?stream=1", token,
                                  Client::upload(make_wav(8000, 3.0, 300), "final.wav", true));
    EXPECT_EQ(refused.status, 402);
    EXPECT_EQ(refused.data()["error"], "quota_exceeded");
    // Previews are not counted, yet they are refused too once the allowance is gone; otherwise a
    // spent account could keep getting text from them.
    EXPECT_EQ(c.transcribe("?preview=1", token,
                           Client::upload(make_wav(8000, 3.0, 300), "partial.wav", false))
                  .status,
              402);

    ASSERT_EQ(c.post_json("/billing/payg/toggle", {{"enabled", true}}, token).status, 200);
    EXPECT_EQ(stream().status, 200);
    json s = c.get("/billing/status", token).data();
    EXPECT_EQ(s["payg"]["enabled"], true);
    EXPECT_EQ(s["payg"]["used_kopeks_this_month"], 250); // one started minute at 2.50 ₽
    // Pay-as-you-go seconds still go onto the monthly counter: 1200 + 3 = 1203. The refused upload
    // and preview before the switch added nothing.
    EXPECT_NEAR(s["quota"]["used_audio_seconds"].get<double>(), 1203.0, 1e-6);

    // 100000 kopeks is 1000 ₽, which has to be at or above the monthly cap for this step to work.
    // Pay-as-you-go stays on, so the 402 that follows comes from the cap and not from the switch.
    ASSERT_EQ(c.post_json("/dev/account",
                          {{"email", "q@example.com"}, {"used_kopeks_this_month", 100000}})
                  .status,
              200);
    EXPECT_EQ(stream().status, 402);
    ASSERT_EQ(c.post_json("/billing/payg/toggle", {{"enabled", false}}, token).status, 200);
    EXPECT_EQ(c.get("/billing/status", token).data()["payg"]["enabled"], false);

    // A daily limit refuses on its own; an unavailable pay-as-you-go cannot be switched on.
    ASSERT_EQ(c.post_json("/dev/account", {{"email", "q@example.com"},
                                           {"used_audio_seconds", 0},
                                           {"daily_audio_seconds", 60},
                                           {"daily_used_audio_seconds", 60},
                                           {"payg_available", false}})
                  .status,
              200);
    // The month shows 0 s used, so only the daily counter, at 60 of 60, can be behind this
    // refusal.
    EXPECT_EQ(stream().status, 402);
    EXPECT_EQ(c.post_json("/billing/payg/toggle", {{"enabled", true}}, token).status, 400);
}

// The visit to the page stands for the payment: creating the checkout leaves the plan at free, and
// the GET, sent with no token, upgrades the account behind the id in the address.
TEST_F(Api, CheckoutPageVisitUpgradesToPro) {
    Client c = client();
    const std::string token = c.sign_in("pay@example.com");
    Answer checkout = c.post_json("/billing/checkout", {{"plan", "pro_monthly"}}, token);
    ASSERT_EQ(checkout.status, 200);
    std::string url = checkout.data()["redirectUrl"];
    ASSERT_TRUE(url.starts_with(service_->base_url() + "/checkout/")) << url;
    EXPECT_EQ(c.get("/billing/status", token).data()["plan"], "free");

    Answer page = c.get(url.substr(service_->base_url().size()));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Тариф Pro активирован"), std::string::npos);
    json s = c.get("/billing/status", token).data();
    EXPECT_EQ(s["plan"], "pro");
    EXPECT_TRUE(s["active_until"].is_string());
    EXPECT_GT(s["quota"]["monthly_audio_seconds"].get<double>(), 1200);
    EXPECT_EQ(c.get("/checkout/not-a-checkout").status, 404);
}

TEST_F(Api, SupportTicketsRoundTripAnyIdAndStayWithTheirOwner) {
    Client c = client();
    const std::string token = c.sign_in("help@example.com");
    const std::string other = c.sign_in("other@example.com");

    Answer created =
        c.post_json("/api/support",
                    {{"subject", "  <b>Не вставляется</b> "}, {"body", "Текст\nвторой"}}, token);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string plain_id = created.data()["ticket"]["id"];
    // The special characters here would change the path if sent raw: / starts a new segment, ? a
    // query, # a fragment and % an escape; the space and é need escaping as well.
    const std::string odd_id = "a/b?c#d %e é";
    ASSERT_EQ(c.post_json("/dev/support/ticket", {{"email", "help@example.com"},
                                                  {"id", odd_id},
                                                  {"subject", "Странный"},
                                                  {"body", "id"}})
                  .status,
              201);
    // The same id percent-encoded, with é as its two UTF-8 bytes C3 A9. The path must be split
    // before it is decoded, or the %2F would turn into a separator and the id would end at a.
    const std::string encoded_path = "/api/support/a%2Fb%3Fc%23d%20%25e%20%C3%A9";

    json mine = c.get("/api/support/me", token).data()["tickets"];
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0]["id"], odd_id); // most recently updated first
    EXPECT_EQ(mine[1]["subject"], "<b>Не вставляется</b>");
    for (const json& t : mine)
        for (const char* key : {"id", "subject", "status", "updated_at"})
            EXPECT_TRUE(t[key].is_string()) << key;

    Answer opened = c.get(encoded_path, token);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.data()["ticket"]["id"], odd_id);
    EXPECT_EQ(opened.data()["replies"], json::array());

    Answer reply = c.post_json(encoded_path + "/reply", {{"body", " спасибо "}}, token);
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.data()["reply"]["body"], "спасибо");
    EXPECT_EQ(reply.data()["reply"]["is_admin"], 0);
    ASSERT_EQ(c.post_json("/dev/support/reply", {{"id", odd_id}, {"body", "Смотрим"}}).status, 201);
    json thread = c.get(encoded_path, token).data();
    ASSERT_EQ(thread["replies"].size(), 2u);
    EXPECT_EQ(thread["replies"][1]["is_admin"], 1);
    EXPECT_EQ(thread["ticket"]["status"], "in_progress");
    for (const char* key : {"id", "body", "status", "created_at"})
        EXPECT_TRUE(thread["ticket"][key].is_string()) << key;

    ASSERT_EQ(c.post_json("/dev/support/close", {{"id", odd_id}}).status, 200);
    // A closed ticket refuses replies with 409 but can still be read, as the next GET shows.
    Answer closed = c.post_json(encoded_path + "/reply", {{"body", "ещё"}}, token);
    EXPECT_EQ(closed.status, 409);
    EXPECT_EQ(c.get(encoded_path, token).data()["ticket"]["status"], "closed");

    // Someone else's ticket gives 404, the same as one that does not exist, so the answer does not
    // reveal that the id is taken.
    EXPECT_EQ(c.get("/api/support/" + plain_id, other).status, 404);
    EXPECT_EQ(c.get("/api/support/me", other).data()["tickets"], json::array());
}

TEST_F(Api, ReleasesAreServedFromTheDirectory) {
    auto dir = std::filesystem::temp_directory_path() /
               ("devservice-releases-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The length is given because the zero byte inside would end a plain C string. It is 10, not
    // 11: the last hex escape before the word swallows the b of binary as a digit, leaving 4 + 5 +
    // 1 bytes.
    std::string archive("\x1f\x8b\x00\x01binary\xff", 10);
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before start(). {{base_url}} is a placeholder the service fills with its own address, which
    // the test compares below.
    std::ofstream(dir / "latest.json")
        << R"({"version":"2.0.1","platforms":{"linux-x86_64":{"url":"{{base_url}}/releases/dorima-2.0.1.tar.gz","signature":"c2ln"}}})";
    std::ofstream(dir / "dorima-2.0.1.tar.gz", std::ios::binary) << archive;
    ServiceOptions options;
    options.releases_dir = dir;
    start(options);

    Client c = client();
    json manifest = c.get("/releases/latest.json").data();
    std::string url = manifest["platforms"]["linux-x86_64"]["url"];
    EXPECT_EQ(url, service_->base_url() + "/releases/dorima-2.0.1.tar.gz");
    Answer got = c.get(url.substr(service_->base_url().size()));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, archive);
    // An absent file, a name that climbs out of the directory through an escaped slash, and a
    // hidden name all get the same 404.
    for (const char* path :
         {"/releases/missing.tar.gz", "/releases/..%2Flatest.json", "/releases/.hidden"})
        EXPECT_EQ(c.get(path).status, 404) << path;
    std::filesystem::remove_all(dir);
}

TEST_F(Api, LogHasOneLinePerRequestAndNoSecrets) {
    Client c = client();
    const std::string email = "secret.person@example.com";
    const std::string token = c.sign_in(email);
    const std::string code = c.get("/dev/last-code?email=" + email).data()["code"];
    ASSERT_EQ(c.post_json("/auth/set-password", {{"newPassword", "hunter2hunter2"}}, token).status,
              200);
    ASSERT_EQ(c.post_json("/auth/login", {{"email", email}, {"password", "hunter2hunter2"}}).status,
              200);
    std::string url =
        c.post_json("/billing/checkout", {{"plan", "pro_monthly"}}, token).data()["redirectUrl"];
    std::string checkout_id = url.substr(url.rfind('/') + 1);
    c.get("/checkout/" + checkout_id);
    // No ticket has an address as its id, so this is a 404; it is here to put the address into the
    // path itself, where the log has to show … in its place.
    c.get("/api/support/" + email, token);

    // The line is written once the answer has gone out, so give the last one a moment.
    std::vector<std::string> lines;
    // Polls for up to 200 * 10 ms = 2 s. The assignment inside the condition refreshes lines on
    // each pass, so after the loop it holds the last reading, short or complete.
    for (int i = 0; i < 200 && (lines = log_lines()).size() < 9; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Six requests are sent directly in this test and sign_in makes the other three, so a change
    // to sign_in changes this number.
    EXPECT_EQ(lines.size(), 9u); // every request above, one line each
    const std::regex shape(R"(\[http\] (GET|POST) /\S* \d{3} \d+ms)");
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_match(line, shape));
        for (const std::string& secret :
             {token, code, std::string("hunter2"), email, std::string("example.com"), checkout_id,
              std::string("Bearer")})
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
    auto logged = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(logged("[http] GET /dev/last-code 200 "));
    EXPECT_TRUE(logged("[http] GET /checkout/… 200 "));
    EXPECT_TRUE(logged("[http] GET /api/support/… 404 "));
}

TEST_F(Api, StateFileKeepsAccountsSessionsAndTicketsAcrossRestarts) {
    auto file = std::filesystem::temp_directory_path() /
                ("devservice-state-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(file);
    ServiceOptions options;
    options.state_file = file;
    start(options);
    std::string token = client().sign_in("keep@example.com");
    ASSERT_EQ(
        client().post_json("/auth/set-password", {{"newPassword", "long-enough"}}, token).status,
        200);
    ASSERT_EQ(
        client().post_json("/api/support", {{"subject", "Тема"}, {"body", "Текст"}}, token).status,
        201);
    ASSERT_EQ(client().post_json("/billing/payg/toggle", {{"enabled", true}}, token).status, 200);

    start(options); // a new process, in effect
    Client c = client();
    // The token was issued before the restart, so this line and the next prove that the session,
    // the switch and the ticket all came back from the file.
    EXPECT_EQ(c.get("/billing/status", token).data()["payg"]["enabled"], true);
    EXPECT_EQ(c.get("/api/support/me", token).data()["tickets"].size(), 1u);
    EXPECT_EQ(
        c.post_json("/auth/login", {{"email", "keep@example.com"}, {"password", "long-enough"}})
            .status,
        200);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // st_mode also holds the file type, so the mask keeps the permission bits alone; 0600 lets
    // only the owner read the sessions and hashes inside.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("long-enough"), std::string::npos);
    // The file holds an Argon2id hash in place of the password, and the login after the restart
    // was checked against it.
    EXPECT_NE(text.find("$argon2id$"), std::string::npos);
    std::filesystem::remove(file);
}

TEST_F(Api, DevSessionAndResetServeProductTests) {
    Client c = client();
    Answer session = c.post_json("/dev/session", {{"email", "Dev@Example.com"}});
    ASSERT_EQ(session.status, 200);
    const std::string token = session.data()["token"];
    EXPECT_EQ(session.data()["user"]["email"], "dev@example.com");
    Answer plan = c.post_json("/dev/account", {{"email", "dev@example.com"},
                                               {"plan", "ultra"},
                                               {"legacy_unlimited", true},
                                               {"active_until", nullptr}});
    EXPECT_EQ(plan.data()["billing"]["plan"], "ultra");
    EXPECT_EQ(c.get("/billing/status", token).data()["legacy_unlimited"], true);
    // The journal shows what the client sent, without the token.
    c.transcribe("?stream=1", token,
                 Client::upload(make_wav(16000, 1, 440), "pending.wav", true, "task"));
    c.get("/billing/status", "not-a-token");
    json journal = c.get("/dev/requests").data()["requests"];
    ASSERT_GE(journal.size(), 2u);
    // The upload is second to last: the request with the bad token came after it, and reading the
    // journal does not add an entry to what is returned. The size check above keeps the
    // subtraction from wrapping.
    json upload = journal[journal.size() - 2];
    EXPECT_EQ(upload["path"], "/transcribe");
    EXPECT_EQ(upload["query"]["stream"], "1");
    EXPECT_EQ(upload["account"], "dev@example.com");
    // audio_bytes counts the whole WAV: 16000 samples * 2 bytes + 44 bytes of header = 32044.
    EXPECT_EQ(upload["upload"], (json{{"filename", "pending.wav"},
                                      {"audio_bytes", 32044},
                                      {"postprocess", true},
                                      {"style", "task"}}));
    // The journal gives a verdict in place of the header's value, so a test can check the sign-in
    // without the token being shown.
    EXPECT_EQ(journal.back()["authorization"], "invalid");
    EXPECT_EQ(journal.back()["status"], 401);
    EXPECT_EQ(journal.dump().find(token), std::string::npos);

    // Reset clears the sessions as well as the journal: the old token now gets 401. The reset
    // request itself leaves no entry, or the list would not be empty.
    EXPECT_EQ(c.post_json("/dev/reset", json::object()).status, 200);
    EXPECT_EQ(c.get("/dev/requests").data()["requests"], json::array());
    EXPECT_EQ(c.get("/billing/status", token).status, 401);
}

// One request written by hand, for what httplib's client never sends; the status line's code.
int raw_status(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure to connect or to write the request in one piece ends in 0, which matches no
    // expected status, so it shows as a failed check.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return 0;
    }
    // A single read of at most 255 bytes is meant to hold the status line, the only part used; the
    // rest of the answer is dropped when the socket closes.
    char buffer[256] = {};
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    std::string head(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    // "HTTP/1.1 " is 9 characters long, so the digits start at index 9 and atoi stops at the space
    // after them: "HTTP/1.1 403 Forbidden" gives 403.
    return head.starts_with("HTTP/1.1 ") ? std::atoi(head.c_str() + 9) : 0;
}

// Web pages can send text/plain, url-encoded and multipart bodies across origins without a
// preflight, so those types are refused here with 403, as are the GET and POST rows with an Origin
// header. JSON would need a preflight first, and that one gets its 204 without the headers a
// browser needs to go on.
TEST_F(Api, DevEndpointsCarryNoCorsAndRefuseWhatABrowserSends) {
    Client c = client();
    struct Case {
        const char* method;
        const char* path;
        httplib::Headers headers;
        std::string content_type;
        std::string body;
        // The two multipart rows differ on purpose: a well-formed form is refused as such with
        // 403, while a body that does not follow its boundary gives 400.
        int status;
    } cases[] = {
        {"GET", "/dev/last-code?email=a@b.c", {{"Origin", "https://evil.example"}}, "", "", 403},
        {"POST", "/dev/reset", {{"Origin", "null"}}, "application/json", "{}", 403},
        {"POST", "/dev/reset", {}, "text/plain", "{}", 403},
        {"POST", "/dev/session", {}, "application/x-www-form-urlencoded", "email=a@b.c", 403},
        {"POST",
         "/dev/faults",
         {},
         "multipart/form-data; boundary=x",
         "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x--\r\n",
         403},
        {"POST", "/dev/faults", {}, "multipart/form-data; boundary=x", "not a form", 400},
        {"OPTIONS",
         "/dev/reset",
         {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
         "",
         "",
         204},
        {"GET", "/dev/faults", {}, "", "", 200},
        {"POST", "/dev/reset", {}, "application/json", "{}", 200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path + " " + k.content_type);
        Answer a = c.send(k.method, k.path, k.headers, k.body, k.content_type);
        EXPECT_EQ(a.status, k.status) << a.body;
        for (const char* header : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                   "Access-Control-Allow-Headers"})
            EXPECT_EQ(a.header(header), "") << header;
    }
}

TEST_F(Api, DevEndpointsAnswerOnlyOurOwnLoopbackNames) {
    // A rebinding page reaches 127.0.0.1 with its own site in Host; the code must not leak.
    ASSERT_EQ(client().post_json("/auth/request", {{"email", "host@example.com"}}).status, 200);
    const std::string port = std::to_string(port_);
    // A neighbouring port that is valid but not ours; 65535 has no next one, so it steps down
    // there.
    const std::string other_port = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
    struct Case {
        std::string hosts; // the Host lines, as sent
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LocalHost:" + port + "\r\n", 200},
        {"Host: [::1]:" + port + "\r\n", 200},
        {"Host: evil.example:" + port + "\r\n", 403},
        {"Host: evil.example\r\n", 403},
        {"Host: 127.0.0.1.nip.io:" + port + "\r\n", 403},
        {"Host: localhost.evil.example:" + port + "\r\n", 403},
        {"Host: 127.0.0.1:" + other_port + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: 127.0.0.1:" + port + "0\r\n", 403},
        {"Host: 127.0.0.2:" + port + "\r\n", 403},
        {"Host: [::1]\r\n", 403},
        {"Host: \r\n", 403},
        {"", 403},
        {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 403},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hosts);
        EXPECT_EQ(raw_status(port_, "GET /dev/last-code?email=host%40example.com HTTP/1.1\r\n" +
                                        k.hosts + "Connection: close\r\n\r\n"),
                  k.status);
    }
    // The product's own API keeps answering whatever name it was reached by.
    EXPECT_EQ(raw_status(port_, "GET /health HTTP/1.1\r\nHost: evil.example\r\n"
                                "Connection: close\r\n\r\n"),
              200);
}

// Nested JSON costs a recursive reader some stack for every level, so a small body could bring
// down the whole process. The final two checks show that the service still answers and that none
// of the refused faults was kept.
TEST_F(Api, OversizedOrDeepFaultBodiesAreRefusedAndTheServiceLives) {
    Client c = client();
    // A body of 2 * depth bytes: 200000 levels make 400,000 bytes and are over the size limit,
    // while 20000 make 40,000, pass it and have to be refused for their depth.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"400 KB of nesting", nested(200000), 413},
        {"nesting within the size limit", nested(20000), 400},
        {"a nested value inside a fault",
         R"({"method":"POST","path":"/x","status":500,"body":)" + nested(1000) + "}", 400},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Answer a = c.post_raw("/dev/faults", k.body, "application/json");
        EXPECT_EQ(a.status, k.status) << a.body.substr(0, 200);
    }
    EXPECT_EQ(c.get("/health").status, 200);
    EXPECT_EQ(c.get("/dev/faults").data()["faults"], json::array());
}

TEST_F(Api, BytesThatAreNotUtf8NeitherBreakTheJournalNorForgeLogLines) {
    Client c = client();
    const std::string token = c.sign_in("bytes@example.com");
    // The bytes FF and FE cannot occur in UTF-8. Each is replaced by U+FFFD on its own, so two
    // come back in the journal.
    c.get("/billing/status?note=%FF%FE", token);
    c.transcribe("?preview=1", token,
                 Client::upload(make_wav(16000, 1, 440), "take\xff.wav", false));
    // %0A decodes to a newline. Written raw, it would end the log line early and let the rest pass
    // for a second request with status 200.
    c.get("/nowhere%0A[http]%20GET%20/forged%20200%201ms");

    Answer journal = c.get("/dev/requests");
    // The json library by default throws when asked to dump a string that is not UTF-8, so a 200
    // here means the bytes were dealt with before the journal was written out.
    ASSERT_EQ(journal.status, 200) << journal.body;
    json requests = journal.data()["requests"];
    // Searches from the newest entry back. If the path is missing the result is null, and indexing
    // it gives null again, so the comparison fails instead of the test crashing.
    auto last_to = [&](const std::string& path) {
        for (auto r = requests.rbegin(); r != requests.rend(); ++r)
            if ((*r)["path"] == path)
                return *r;
        return json();
    };
    EXPECT_EQ(last_to("/billing/status")["query"]["note"], "\uFFFD\uFFFD");
    EXPECT_EQ(last_to("/transcribe")["upload"]["filename"], "take\uFFFD.wav");

    // The line is written once the answer has gone out, so give it a moment.
    const std::string escaped = "[http] GET /nowhere\\x0a[http] GET /forged 200 1ms 404 ";
    // The expected line keeps the newline as the four characters \x0a and ends with the true
    // status, 404, after the forged text. The log is read anew on every call because the loop
    // below waits for it to grow.
    auto logged = [&] {
        auto lines = log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(escaped); });
    };
    for (int i = 0; i < 200 && !logged(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logged());
    for (const std::string& line : log_lines())
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// With neither Content-Length nor Transfer-Encoding an HTTP request has no body, so the service
// must answer at once and not wait for one.
TEST_F(Api, APostWithNoBodyAnnouncedHasAnEmptyBody) {
    const std::string token = client().sign_in("nobody@example.com");
    EXPECT_EQ(raw_status(port_, "POST /auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Bearer " +
                                    token + "\r\nConnection: close\r\n\r\n"),
              200);
    // A 200 alone could come from a request that did nothing; the 401 shows that the token really
    // ended.
    EXPECT_EQ(client().get("/billing/status", token).status, 401) << "signed out";
}

// /api/support/me lists the caller's tickets, so a ticket with the id me could never be opened
// under its own path. The id is therefore refused on creation, here through the dev endpoint,
// which lets the caller choose one.
TEST_F(Api, TheTicketIdMeIsTakenByTheListOfTickets) {
    Client c = client();
    Answer made =
        c.post_json("/dev/support/ticket",
                    {{"email", "me@example.com"}, {"id", "me"}, {"subject", "s"}, {"body", "b"}});
    EXPECT_EQ(made.status, 400) << made.body;
    EXPECT_EQ(made.error(), "id «me» занят списком обращений");
}

} // namespace
} // namespace devservice::test
