/*
 * Answers the ingest, batch deposit, proposal and control routes with a fixed 501, without reading
 * the body or touching the repo's state. The members are the same ones that forge_namespace.cpp
 * and forge_proposals.cpp define with real behaviour, and a program may hold only one definition
 * of each, so the two sets cannot be linked together.
 */
#include "tests/forge_double/forge_namespace.hpp"

namespace varn::forge_double {

namespace {
Reply unbuilt() {
  return text_reply(501, "this forge double does not serve this route yet");
}
}  // namespace

Reply ForgeRepo::ingest(codec::ByteView) {
  return unbuilt();
}
Reply ForgeRepo::grants_deposit(codec::ByteView) {
  return unbuilt();
}
Reply ForgeRepo::posture(codec::ByteView, Posture) {
  return unbuilt();
}
Reply ForgeRepo::propose(codec::ByteView, Posture) {
  return unbuilt();
}
Reply ForgeRepo::withdraw(codec::ByteView) {
  return unbuilt();
}
Reply ForgeRepo::decline(codec::ByteView) {
  return unbuilt();
}
Reply ForgeRepo::list(codec::ByteView, Posture) {
  return unbuilt();
}
Reply ForgeRepo::read(codec::ByteView, Posture) {
  return unbuilt();
}
Reply ForgeRepo::add_comment(const codec::ChangeId&, codec::ByteView,
                             const std::optional<codec::PublicKey>&) {
  return unbuilt();
}
Reply ForgeRepo::set_extent_text(const codec::ChangeId&, std::string) {
  return unbuilt();
}
bool ForgeRepo::may_see(const ProposalEntry&, const codec::PublicKey&, Posture) const {
  return true;
}

}  // namespace varn::forge_double
