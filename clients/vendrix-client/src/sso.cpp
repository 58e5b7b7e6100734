// Desktop single sign-on: the offers shared with the maker's other programs.
#include "shared.hpp"

namespace vendrix_client::client {

void Client::offer_to_neighbours() const {}

void Client::drop_own_offer() const {}

std::vector<model::Offer> Client::offers() const { return {}; }

}  // namespace vendrix_client::client
