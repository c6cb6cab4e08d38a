// The texts and reply rules of the email tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail.h"

namespace norvel::agent {

std::string formatEmailList(const std::string& folder, const std::vector<mail::Summary>& items, int64_t total);
std::string formatEmail(const mail::Message& m);
// The reply to m from the own address: recipients, subject, threading and
// the quoted original below body.
mail::OutgoingMessage replyTo(std::string_view own, const mail::Message& m, bool all, std::string_view body);
std::string quoteOriginal(const mail::Message& m);
// The approval detail of an outgoing email.
std::string describeOutgoing(const mail::Account& a, const mail::OutgoingMessage& m,
                             const std::vector<std::string>& paths);
std::string addressText(std::string_view name, std::string_view mailbox, std::string_view host);
std::string addressList(const std::vector<mail::Address>& list);
// The last path element of an attachment name, safe as a file name.
std::string safeFileName(std::string_view name);
std::string sizeText(int64_t n);

}  // namespace norvel::agent
