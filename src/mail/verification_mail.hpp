// Verification-code mail through the provider's SMTP service, sent by curl.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "mail/smtp_config.hpp"

namespace tolvex::mail {

// The complete message (head with CR LF line ends, HTML body).
std::string build_verification_message(const ZohoSmtpConfig& config, std::string_view recipient,
                                       std::string_view code, std::string_view purpose, common::UtcTime now);

// The hosts tried in order: the configured one, then, when it is one of the
// provider's own hosts, the provider's other regional host.
std::vector<std::string> smtp_endpoints(const ZohoSmtpConfig& config);

// Checks a recipient address (already trimmed) before it reaches curl's argument list.
bool valid_recipient(std::string_view recipient);

struct MailOptions {
  std::chrono::milliseconds timeout{30'000};  // per curl run
};

// "Dispatched email to {recipient} via Zoho Mail ({endpoint}:{port})" or the
// the last endpoint's failure.
boost::asio::awaitable<std::expected<std::string, MailError>> send_verification_mail(
    ZohoSmtpConfig config, std::string recipient, std::string code, std::string purpose, MailOptions options = {});

}  // namespace tolvex::mail
