/*
 * Passes the pages' arguments to the session, pending, history and settings functions and turns
 * what they return into JSON. Nothing is kept here between calls; each handler hands over the data
 * directory, and the session ones the secret store as well. Work that yields no value answers
 * null, and a failure keeps its own error text. Arguments are read by name and type without a
 * test, so they must have passed check_args first.
 */
#include "commands/persistence_commands.h"

#include "records/history.h"
#include "records/keystore.h"
#include "records/pending.h"
#include "records/session.h"
#include "records/settings.h"

#include <iostream>

namespace dorima {

namespace {

// A borrowed pointer: the platform stays the owner. It is null when the platform holds no store,
// and is handed on as it is.
SecretStore* secrets(CommandContext& ctx) {
    return ctx.core.platform.secrets.get();
}

// A missing value becomes null, not "", so the page can tell "none stored" from an empty text.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The shared ending of the commands that only succeed or fail: null for success, the error text
// unchanged otherwise.
shell::CommandResult null_or_error(const std::expected<void, std::string>& done) {
    if (!done)
        return std::unexpected(done.error());
    return Json(nullptr);
}

} // namespace

shell::CommandResult get_style_command(CommandContext& ctx, const Json&) {
    return Json(settings::load(ctx.app.data_dir()).style);
}

shell::CommandResult set_style_command(CommandContext& ctx, const Json& args) {
    return null_or_error(
        settings::set_style(ctx.app.data_dir(), args.at("style").get<std::string>()));
}

shell::CommandResult get_auth_token_command(CommandContext& ctx, const Json&) {
    return optional_text(session::get_auth_token(secrets(ctx), ctx.app.data_dir()));
}

shell::CommandResult get_auth_email_command(CommandContext& ctx, const Json&) {
    return optional_text(session::get_auth_email(secrets(ctx), ctx.app.data_dir()));
}

shell::CommandResult set_auth_session_command(CommandContext& ctx, const Json& args) {
    return null_or_error(session::set_auth_session(secrets(ctx), ctx.app.data_dir(),
                                                   args.at("token").get<std::string>(),
                                                   args.at("email").get<std::string>()));
}

shell::CommandResult clear_auth_session_command(CommandContext& ctx, const Json&) {
    return null_or_error(session::clear_auth_session(secrets(ctx), ctx.app.data_dir()));
}

shell::CommandResult pending_save_command(CommandContext& ctx, const Json& args) {
    // A reference into args, so the recording is not copied here; args outlives the call.
    // get_binary throws on a value that is not binary, hence the Bytes argument type.
    const auto& wav = args.at("wav").get_binary();
    auto id = pending::save(ctx.app.data_dir(), wav, args.at("style").get<std::string>());
    if (!id)
        return std::unexpected(id.error());
    // This id is what the load, retry, discard and set-text commands take to name the record.
    return Json(*id);
}

shell::CommandResult pending_list_command(CommandContext& ctx, const Json&) {
    auto records = pending::list(ctx.app.data_dir());
    if (!records)
        return std::unexpected(records.error());
    // Made an array from the start, so an empty queue answers [] and not null. A queue that could
    // not be read has already returned its error above.
    Json out = Json::array();
    for (const auto& meta : *records)
        out.push_back(pending::to_json(meta));
    return out;
}

shell::CommandResult pending_load_command(CommandContext& ctx, const Json& args) {
    auto wav = pending::load_wav(ctx.app.data_dir(), args.at("id").get<std::string>());
    if (!wav)
        return std::unexpected(wav.error());
    // The recording is moved into the answer, which saves a second copy of the whole buffer.
    return Json::binary(std::move(*wav));
}

shell::CommandResult pending_bump_retry_command(CommandContext& ctx, const Json& args) {
    return null_or_error(pending::bump_retry(ctx.app.data_dir(), args.at("id").get<std::string>(),
                                             args.at("error").get<std::string>()));
}

shell::CommandResult pending_discard_command(CommandContext& ctx, const Json& args) {
    return null_or_error(pending::discard(ctx.app.data_dir(), args.at("id").get<std::string>()));
}

shell::CommandResult pending_set_text_command(CommandContext& ctx, const Json& args) {
    return null_or_error(pending::set_text(ctx.app.data_dir(), args.at("id").get<std::string>(),
                                           args.at("text").get<std::string>()));
}

shell::CommandResult history_add_command(CommandContext& ctx, const Json& args) {
    return null_or_error(history::add(ctx.app.data_dir(), args.at("text").get<std::string>(),
                                      args.at("style").get<std::string>(),
                                      args.at("delivery").get<std::string>()));
}

// Unlike the pending list, loading the history gives no error to pass on, so this always answers
// with a list, possibly an empty one.
shell::CommandResult history_list_command(CommandContext& ctx, const Json&) {
    Json out = Json::array();
    for (const auto& entry : history::load(ctx.app.data_dir()))
        out.push_back(history::to_json(entry));
    return out;
}

shell::CommandResult history_clear_command(CommandContext& ctx, const Json&) {
    return null_or_error(history::clear(ctx.app.data_dir()));
}

// Reports success whatever the migration did, so start-up is not held back by the secret store.
std::expected<void, std::string> keychain_migration_step(shell::App& app, Core& core) {
    session::migrate_auth_to_keychain(core.platform.secrets.get(), app.data_dir());
    return {};
}

std::expected<void, std::string> settings_step(shell::App& app, Core&) {
    settings::Settings stored = settings::load(app.data_dir());
    // Joined into one string so that the line reaches the stream in one piece.
    std::cerr << "[settings] loaded hotkey: " + stored.hotkey + "\n" << std::flush;
    return {};
}

} // namespace dorima
