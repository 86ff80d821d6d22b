/*
 * Keeps observers in the order they were added and calls them with the name of a changed field;
 * tokens from a rising counter identify them for removal.
 */
#include "Vantorel/ChangeRegistry.h"

#include <algorithm>

namespace vantorel {

ChangeRegistry::Token ChangeRegistry::addObserver(Observer observer) {
  const Token token = nextToken_++;
  observers_.push_back({token, std::make_shared<Observer>(std::move(observer))});
  return token;
}

void ChangeRegistry::removeObserver(Token token) {
  std::erase_if(observers_, [token](const Entry& entry) { return entry.token == token; });
}

void ChangeRegistry::notify(std::string_view field) {
  // Iterate over a snapshot so observers may add or remove observers meanwhile.
  const std::vector<Entry> snapshot = observers_;
  for (const Entry& entry : snapshot) {
    // An observer removed by an earlier one in this round is skipped; one added meanwhile waits
    // for the next.
    const bool stillRegistered =
        std::any_of(observers_.begin(), observers_.end(),
                    [&](const Entry& e) { return e.token == entry.token; });
    if (stillRegistered && *entry.observer) (*entry.observer)(field);
  }
}

}  // namespace vantorel
