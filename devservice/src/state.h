#pragma once

// Everything the stand-in remembers. The server guards one instance with one mutex.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "accounts.h"
#include "support.h"

namespace devservice {

struct State {
    std::map<std::string, Account> accounts;      // by normalised e-mail
    std::map<std::string, std::string> sessions;  // token → e-mail
    std::map<std::string, MailedCode> codes;      // last code mailed to each e-mail
    std::map<std::string, std::string> checkouts; // checkout id → e-mail
    std::vector<Ticket> tickets;                  // in creation order
    std::uint64_t next_ticket = 1;
    std::uint64_t next_reply = 1;
};

} // namespace devservice
