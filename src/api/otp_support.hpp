// Helpers of the one-time-code and SMTP settings routes: the outbox of codes,
// the fixed sender texts, the settings update from a request body and the
// scrubbing of the SMTP password from texts that leave the node.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tolvex::mail {
struct ZohoSmtpConfig;
}

namespace tolvex::api {

inline constexpr std::string_view kOtpOutboxFile = "otp_outbox.jsonl";

// The node's fixed no-reply sender and the label naming the provider's default
// endpoint; both travel with every code whatever the SMTP settings hold.
std::string otp_sender();
std::string otp_mail_server_label();

// Appends `line` compact plus "\n" to <data_dir>/otp_outbox.jsonl, creating the
// file 0600 (an existing file is narrowed to 0600: it holds codes). False on
// any failure; callers ignore it.
bool append_otp_outbox_line(const std::filesystem::path& data_dir, const json::Value& line);

// Applies the recognised keys of a settings POST body in place: "enabled"
// (bool), "host", "user", "sender_name" (non-blank strings, trimmed),
// "password" (any string, trimmed; blank clears it), "port" (an integer
// 0..65535). Any other value, and any text holding CR or LF, leaves its field.
void apply_smtp_settings_update(mail::ZohoSmtpConfig& config, const json::Value& body);

// `text` with every occurrence of the trimmed `password` replaced, so that no
// reply or log line carries it (a mail error may quote the server's words).
std::string scrub_password(std::string text, std::string_view password);

}  // namespace tolvex::api
