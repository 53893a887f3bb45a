/*
 * Checks which hint diagnose_master gives for a failed master session, and which cause a
 * MasterWatch files with a failure. The first test builds each MasterFailure by hand, so stage,
 * cause and error text can be paired freely, and looks for a piece of the hint. The second shares
 * one MasterDiagnosis with a watch, calls begin, ended_by and failed in that order, and reads the
 * filed failure back through last().
 */
#include "dnp3/diagnosis.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dnp3 {
namespace {

using protocol::ProtocolError;

// The hint follows the cause the master noted, whatever the error's text says.
TEST(MasterDiagnosis, HintFollowsTheCauseNotTheText) {
  struct Case {
    std::string name;
    MasterStage stage;
    MasterCause cause;
    ProtocolError error;
    std::string expected;  // part of the hint; empty: no hint
  };
  // Paired with StreamClosed this text must give a hint and paired with Other none, which shows
  // that the text alone decides nothing.
  const auto closed_text = ProtocolError::read_failed("Read frame header failed: early eof");
  const Case cases[] = {
      {"closed while reading", MasterStage::Exchange, MasterCause::StreamClosed, closed_text,
       "closed the connection. Likely cause"},
      {"closed instead of the link status", MasterStage::LinkReset, MasterCause::StreamClosed, closed_text,
       "closed the connection instead of answering the link reset"},
      // Inside an operate the same closed stream reaches the user as a failed write.
      {"closed under another text", MasterStage::Exchange, MasterCause::StreamClosed,
       ProtocolError::write_failed(
           "DNP3 direct operate failed: Read failed: Read frame header failed: early eof"),
       "closed the connection"},
      {"the closed text without the cause", MasterStage::Exchange, MasterCause::Other, closed_text, ""},
      {"send failed", MasterStage::Exchange, MasterCause::SendFailed,
       ProtocolError::read_failed("Send ASDU failed: Broken pipe"), ""},
      {"connect refused", MasterStage::Connect, MasterCause::ConnectRefused,
       ProtocolError::connection_failed("DNP3 connection failed: Connection refused"), "Nothing accepted"},
      {"connect unanswered", MasterStage::Connect, MasterCause::ConnectTimedOut,
       ProtocolError::timeout("DNP3 connection timeout (5s)"), "was not answered within"},
      {"link reset unanswered", MasterStage::LinkReset, MasterCause::TimedOut,
       ProtocolError::timeout("DNP3 link reset timeout (5s)"), "did not answer the link reset"},
      {"silence, connection open", MasterStage::Exchange, MasterCause::TimedOut,
       ProtocolError::timeout("DNP3 read timeout (5s)"), "still open"},
      {"a time-out text with another cause", MasterStage::Exchange, MasterCause::Other,
       ProtocolError::timeout("DNP3 read timeout (5s)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Address and numbers are the same in each case, so a different hint can come only from stage,
    // cause or error.
    MasterFailure failure{c.error, c.stage, c.cause, "127.0.0.1:20000", 1, 10, {}};
    const auto hint = diagnose_master(failure);
    // An empty expected string needs its own branch: find would report it at position 0 of any
    // hint and the check would pass. The dereference in the message runs only when the expectation
    // fails, that is, when a hint exists.
    if (c.expected.empty()) {
      EXPECT_FALSE(hint.has_value()) << *hint;
      continue;
    }
    ASSERT_TRUE(hint.has_value());
    EXPECT_NE(hint->find(c.expected), std::string::npos) << *hint;
  }
}

// A watch hands on the cause noted last in the exchange, and a new exchange starts from none.
TEST(MasterDiagnosis, WatchCarriesTheCauseOfItsExchange) {
  auto diagnosis = std::make_shared<MasterDiagnosis>();
  MasterWatch watch(diagnosis, "127.0.0.1:20000", 1, 10);
  watch.begin();
  watch.ended_by(MasterCause::StreamClosed);
  (void)watch.failed(ProtocolError::read_failed("x"), MasterStage::Exchange);
  ASSERT_TRUE(diagnosis->last().has_value());
  EXPECT_EQ(diagnosis->last()->cause, MasterCause::StreamClosed);
  // The error below repeats the first one exactly; this begin drops the noted cause, so failed
  // files Other.
  watch.begin();
  (void)watch.failed(ProtocolError::read_failed("x"), MasterStage::Exchange);
  EXPECT_EQ(diagnosis->last()->cause, MasterCause::Other);
}

}  // namespace
}  // namespace dnp3
