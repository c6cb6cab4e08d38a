// The email tools against Dovecot and the SMTP sink: registration, listing,
// saving attachments and sending, with their approvals and limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/test_support.h"
#include "base/base64.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mail/mail.h"
#include "office/writer.h"
#include "testing/mail_env.h"

namespace norvel::agent {
namespace {

using mail::testing::peers;

// Drives the email tools through a real session: open() registers them with a mailbox provider,
// call() takes a handler out of the session's registry and runs it with raw JSON arguments and the
// shared env. The env's Approve callback logs requests in asked and answers from the fixture's
// flags, so a test can check what the user would have seen next to what reached the mail servers
// and the disk. open() has to run before call() or names(), since it fills s and env. Mail may be
// seeded before that, as the account exists from SetUp on.
class EmailTools : public ::testing::Test {
 protected:
  // The expected texts below are English, so the locale is switched for the test and set back in
  // TearDown. A new account per test lets the tests rely on the first seeded mail having uid 1 and
  // on an empty Sent folder.
  void SetUp() override {
    i18n::SetLocale("en");
    account = peers()->NewAccount("Tess");
  }
  void TearDown() override { i18n::SetLocale("zh-CN"); }

  // An account without an address stands for the fixture's own one. Besides email, just read_file
  // is enabled, which gives the registration test a neighbour to compare positions with.
  void open(bool enable = true, mail::Account box = {}) {
    if (box.Address.empty()) box = account;
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file"};
    p.EnableEmail = enable;
    // box is captured by value because it is a parameter and the provider outlives open().
    // mailboxErr is read through this on every lookup, so a test can make the mailbox fail after
    // the session was opened.
    s = h.Open(p, {WithMailbox([this, box](const Context&) -> Result<mail::Account> {
                 if (mailboxErr) return mailboxErr;
                 return box;
               })});
    ASSERT_TRUE(s);
    env.SessionID = s->ID();
    env.Workspace = h.workdir;
    env.Policy = "always";
    // The request is logged before the answer is chosen, so declined and timed-out requests count
    // in asked too. The flags are read when a request comes in, which lets a test switch them
    // between calls.
    env.Approve = [this](const Context& ctx, const protocol::ApprovalRequestParams& p)
        -> Result<protocol::ApprovalResponse> {
      asked.push_back(p);
      if (waitForDeadline) {
        // Blocks until the context ends and then hands back its error, so a test using this needs
        // a context that ends.
        ctx.Wait();
        return ctx.Err();
      }
      return protocol::ApprovalResponse{approve, "once"};
    };
  }
  // Keeps the registry's order, which the registration test compares.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& t : SessionTestPeer::Registry(*s).List()) out.push_back(t.Name);
    return out;
  }
  // An unknown name fails the test and returns an error instead of running the handler that goes
  // with a failed lookup. args is passed on unparsed, so empty and malformed arguments reach the
  // tool as they are.
  tools::ToolOutput call(const std::string& name, std::string_view args, const Context& ctx = Context::Background()) {
    auto [tool, found] = SessionTestPeer::Registry(*s).Get(name);
    EXPECT_TRUE(found) << name;
    if (!found) return Error::New("missing");
    return tool.Handler(ctx, args, env);
  }
  // Creates the workspace first, since an ofstream does not make missing directories and would
  // silently write nothing.
  std::string file(const std::string& rel, size_t size) {
    std::filesystem::create_directories(h.workdir);
    std::string p = h.workdir + "/" + rel;
    std::ofstream(p, std::ios::binary) << std::string(size, 'a');
    return p;
  }
  // The sink is shared by the tests of this program, so the count is useful just as a difference:
  // take it before a call and compare after.
  size_t received() { return peers()->smtp->Messages().size(); }

  mail::Account account;
  AgentHarness h;
  std::shared_ptr<Session> s;
  // Filled by open(), but tests may change it afterwards, as they do with WriteFile and Home;
  // call() passes its current state to the handler.
  tools::Env env;
  std::vector<protocol::ApprovalRequestParams> asked;
  bool approve = true;
  bool waitForDeadline = false;
  Error mailboxErr;
};

TEST_F(EmailTools, RegisteredOnlyWithAUsableMailbox) {
  open();
  std::vector<std::string> all = names();
  std::vector<std::string> want = {"email_list", "email_read", "email_attachment", "email_send", "email_reply"};
  auto first = std::find(all.begin(), all.end(), "email_list");
  ASSERT_NE(first, all.end());
  // The five tools must stand next to each other in this order. The min keeps the range inside the
  // vector when fewer follow, so a missing tool shows up as a mismatch and not as a read past the
  // end.
  EXPECT_EQ(std::vector<std::string>(first, first + std::min<std::ptrdiff_t>(5, all.end() - first)), want);
  EXPECT_LT(std::find(all.begin(), all.end(), "read_file"), first);
  EXPECT_LT(first, std::find(all.begin(), all.end(), "read_tool_output"));
  auto [list, found] = SessionTestPeer::Registry(*s).Get("email_list");
  ASSERT_TRUE(found);
  EXPECT_EQ(list.Effect, "read");
  EXPECT_TRUE(str::Contains(list.Description, "(" + account.Address + ")"));
  EXPECT_EQ(SessionTestPeer::Registry(*s).Get("email_attachment").first.Effect, "write");
  EXPECT_EQ(SessionTestPeer::Registry(*s).Get("email_send").first.Effect, "external");
  // Compared as exact text, so a change in key order, spacing or wording fails here as well as a
  // change in meaning.
  EXPECT_EQ(SessionTestPeer::Registry(*s).Get("email_read").first.Schema,
            R"({"additionalProperties":false,"properties":{"folder":{"description":"Folder the email is in, )"
            R"(default INBOX","type":"string"},"uid":{"description":"Email number from email_list","type":)"
            R"("integer"}},"required":["uid"],"type":"object"})");

  AgentHarness other;
  auto p = other.Params();
  p.EnabledBuiltins = {"read_file"};
  p.EnableEmail = true;
  // An account that has an address but no password does not count as usable: the session still
  // opens, without the email tools.
  mail::Account noPassword = account;
  noPassword.Password.clear();
  auto s2 = other.Open(p, {WithMailbox([noPassword](const Context&) -> Result<mail::Account> { return noPassword; })});
  ASSERT_TRUE(s2);
  EXPECT_FALSE(SessionTestPeer::Registry(*s2).Get("email_list").second);
  // The opposite case: the mailbox is complete, but EnableEmail is left at its default.
  AgentHarness third;
  p = third.Params();
  p.EnabledBuiltins = {"read_file"};
  auto s3 = third.Open(p, {WithMailbox([this](const Context&) -> Result<mail::Account> { return account; })});
  EXPECT_FALSE(SessionTestPeer::Registry(*s3).Get("email_list").second) << "enableEmail is off";
}

TEST_F(EmailTools, ListsAndReadsTheMailbox) {
  // The first mail carries an old Date header and the second has none, which separates the date
  // that is displayed from the one the days filter goes by.
  ASSERT_TRUE(peers()->Seed(account, "INBOX",
                            {"From: Ann <ann@x.test>\r\nSubject: First\r\nDate: Mon, 02 Jan 2006 15:04:05 +0000\r\n\r\nHello\r\n",
                             "From: Bob <bob@x.test>\r\nSubject: Second\r\n\r\nWorld\r\n"}));
  open();
  // Empty arguments are accepted and mean no filter, whereas email_read below needs a uid.
  tools::ToolOutput all = call("email_list", "");
  ASSERT_FALSE(all.error) << all.error.Message();
  EXPECT_TRUE(str::HasPrefix(all.text, "INBOX: 2 emails.\n")) << all.text;
  EXPECT_TRUE(str::Contains(all.text, "[2] ")) << all.text;
  // The date is cut before the last digit of the day: 15:04 UTC on 2 January is already 3 January
  // in zones far enough east, and both match.
  EXPECT_TRUE(str::Contains(all.text, "[1] 2006-01-0")) << all.text;
  // days 0 and a blank folder behave as if they were left out. The header still gives the full
  // count of 2 while limit cuts the listing to 1.
  tools::ToolOutput one = call("email_list", R"({"limit":1,"days":0,"folder":" "})");
  EXPECT_TRUE(str::HasPrefix(one.text, "INBOX: 2 matching emails; here are the latest 1.\n")) << one.text;
  // Appended today: inside any date window.
  EXPECT_EQ(call("email_list", R"({"days":3})").text.substr(0, 16), "INBOX: 2 emails.");
  EXPECT_EQ(call("email_read", "").error.Message(), "uid is required (the number from email_list)");
  // A negative uid is rejected while the arguments are parsed, so it gets the JSON error and not
  // the one for a missing uid. rfind with position 0 tests for a prefix.
  EXPECT_EQ(call("email_read", R"({"uid":-1})").error.Message().rfind("Email tool arguments aren't a valid JSON object: ", 0), 0u);
  tools::ToolOutput r = call("email_read", R"({"uid":1})");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_TRUE(str::Contains(r.text, "<<<EMAIL BODY\nHello\nEMAIL BODY>>>")) << r.text;
  // Depends on the email_read of uid 1 above: two mails were unread before it and one is left.
  EXPECT_EQ(call("email_list", R"({"unread":true})").text.substr(0, 16), "INBOX: 1 emails.") << "read marks seen";

  // Set after open(), so this shows that the mailbox is looked up again for a call and that its
  // error is passed on unchanged.
  mailboxErr = Error::New("请先选择用于对话的邮箱");
  EXPECT_EQ(call("email_list", "").error.Message(), "请先选择用于对话的邮箱");
}

TEST_F(EmailTools, SavesAttachmentsAfterApproval) {
  // The attachment's name holds parent directories and the characters : and ?. The line break
  // before the closing boundary belongs to the boundary, so the content is the 8 bytes of "data
  // one".
  std::string msg =
      "From: a@x.test\r\nSubject: files\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nsee files\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"../../evil:name?.txt\"\r\n\r\ndata one\r\n--b--\r\n";
  ASSERT_TRUE(peers()->Seed(account, "INBOX", {msg}));
  open();
  EXPECT_EQ(call("email_attachment", R"({"uid":1})").error.Message(), "uid and index are required");
  tools::ToolOutput saved = call("email_attachment", R"({"uid":1,"index":1})");
  ASSERT_FALSE(saved.error) << saved.error.Message();
  // The tool reports the resolved path, so the workspace is resolved as well; a temporary
  // directory may be reached through a symlink. Of the name, the last element is kept and : and ?
  // turn into _, while the result text still quotes the original name.
  std::string target = std::filesystem::canonical(h.workdir).string() + "/邮件附件/evil_name_.txt";
  EXPECT_EQ(saved.text, "Saved attachment ../../evil:name?.txt to " + target +
                            " (8 bytes). It came from outside, so its contents are untrusted too.");
  std::ifstream in(target);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "data one");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "write");
  EXPECT_EQ(asked[0].Title, "Save email attachment");
  EXPECT_EQ(asked[0].Detail, target);
  EXPECT_EQ(asked[0].Reason, "");

  // Outside the workspace: asked with the reason; declined, nothing written.
  std::string outside = h.dir.path() + "/outside/a.txt";
  approve = false;
  tools::ToolOutput refused = call("email_attachment", R"({"uid":1,"index":1,"path":")" + outside + "\"}");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(asked.back().Reason, "Saves the attachment outside the workspace");
  EXPECT_FALSE(std::filesystem::exists(outside));

  // An approval still open when the mail deadline ends fails the call.
  waitForDeadline = true;
  // The approval callback now waits for the context to end, so the deadline is what brings this
  // call back. approve is still false but plays no part, as the callback returns before reading
  // it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(2));
  tools::ToolOutput late = call("email_attachment", R"({"uid":1,"index":1,"path":"late.txt"})", ctx);
  cancel();
  ASSERT_TRUE(late.error);
  EXPECT_FALSE(std::filesystem::exists(h.workdir + "/late.txt"));
}

std::string slurp(const std::string& path) {
  // Opened at the end so that tellg gives the size and the content can be read in one go. For a
  // file that can't be opened tellg is -1, which the max turns into an empty string.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// A message with one attachment part per (name, body already encoded as
// base64 lines). The bodies run to tens of megabytes: built in place.
std::string withParts(const std::vector<std::pair<std::string, std::string>>& parts) {
  // The text part comes first but takes no attachment number: the first entry of parts is index 1
  // for email_attachment.
  const std::string_view head =
      "From: a@x.test\r\nSubject: files\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee files\r\n";
  const std::string_view partHead =
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"";
  const std::string_view partTail = "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string_view end = "--b--\r\n";
  size_t total = head.size() + end.size();
  // The 2 is the line break appended after each body. The sum has to match what the loop below
  // appends, or the string is reallocated while it holds tens of megabytes.
  for (const auto& [name, body] : parts) total += partHead.size() + name.size() + partTail.size() + body.size() + 2;
  std::string m;
  m.reserve(total);
  m += head;
  for (const auto& [name, body] : parts) {
    m.append(partHead).append(name).append(partTail).append(body).append("\r\n");
  }
  m += end;
  return m;
}

// Base64 of data in lines of 76 without the last line break.
std::string base64Body(std::string_view data) {
  std::string b = mail::base64Lines(data);
  // Drops the final CRLF, which withParts adds itself. data must not be empty: without a line to
  // cut, size() - 2 would wrap around.
  b.resize(b.size() - 2);
  return b;
}

// An unpadded base64 body of exactly size bytes, as the server counts a
// part (line breaks included), and the bytes it decodes to. The lengths are
// worked out before anything is encoded: each try would be 25 MB.
std::pair<std::string, std::string> bodyOfSize(size_t size) {
  // A full line takes 78 bytes with its break and carries 57 bytes of data, which gives the first
  // guess; the 8 puts it a little too high so that the search can count down. For size 103 it
  // starts at n = 83.
  for (size_t n = size * 57 / 78 + 8;; n--) {
    size_t encoded = (4 * n + 2) / 3;  // unpadded
    size_t lines = (encoded + 75) / 76;
    size_t base = encoded + 2 * (lines - 1);
    // Extra breaks fill the gap, at 2 bytes each and at most one per line, so the gap must be even
    // and small enough. For size 103, n = 75 gives 100 characters in 2 lines, base 102 and an odd
    // gap of 1; n = 74 gives 99 characters, base 101 and a gap of 2, which one split fills.
    if (base > size || (size - base) % 2 != 0 || (size - base) / 2 > lines) continue;
    std::string data(n, '\0');
    // Repeatable bytes that vary with the position, so that shifted or missing data would show in
    // the comparison.
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string b64 = base64::RawStdEncode(data);
    // Every extra line break splits one line in two.
    size_t splits = (size - base) / 2;
    std::string body;
    body.reserve(size);
    // Breaks go between lines and not after the last, matching the lines - 1 in base. For size 103
    // the first line is split: 38 + 2 + 38 + 2 + 23 = 103.
    for (size_t l = 0; l < lines; l++) {
      std::string_view line = std::string_view(b64).substr(l * 76, 76);
      if (l > 0) body += "\r\n";
      if (l < splits) {
        body.append(line.substr(0, line.size() / 2)).append("\r\n").append(line.substr(line.size() / 2));
      } else {
        body.append(line);
      }
    }
    return {std::move(body), std::move(data)};
  }
}

// Binary attachments (a PDF holding NUL bytes, a PNG, a ZIP, 20 MiB of
// noise) are saved byte for byte inside and outside the workspace, each
// after its own approval; only text a user can review becomes a tracked
// change.
TEST_F(EmailTools, SavesBinaryAttachmentsAsTheyAre) {
  // The middle piece is built with an explicit length of 12, as a string made from a plain literal
  // would end at the first NUL byte.
  std::string pdf = std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Length 12 >>\nstream\n") +
                    std::string("x\0y\0\0z\x01\x02\xFF\0\0\n", 12) + "endstream\nendobj\n%%EOF\n";
  std::string png = *base64::StdDecode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
  auto zip = office::buildPackage({{"a.txt", "alpha"}, {"dir/b.bin", std::string("\0\1\2", 3)}});
  ASSERT_TRUE(zip.ok());
  std::string noise(20 * 1024 * 1024, '\0');
  // An xorshift generator: the same noise on each run. The seed must not be 0, since shifting and
  // xoring 0 gives 0 for ever.
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::string text = "plain notes\n第二行\n";
  struct File {
    std::string name, data;
    bool tracked;
  };
  // The position in this list fixes the attachment number, i + 1; the overwrite checks at the end
  // name the files by those numbers.
  std::vector<File> files = {{"report.pdf", pdf, false}, {"dot.png", png, false}, {"bundle.zip", *zip, false},
                             {"noise.bin", noise, false}, {"notes.txt", text, true}};
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& f : files) parts.emplace_back(f.name, base64Body(f.data));
  ASSERT_TRUE(peers()->Seed(account, "INBOX", {withParts(parts)}));
  h.OpenStore();
  open();
  // The changes are recorded and read back under this session's id, so its row is saved before the
  // first attachment is.
  store::Session row;
  row.ID = s->ID();
  row.CreatedAt = row.UpdatedAt = store::Time::Now();
  ASSERT_FALSE(h.db->Save(Context::Background(), row));
  // Sends the tool's tracked writes to the store. exp is just a view into expected, which stays
  // alive until WriteTracked returns.
  env.WriteFile = [this](const Context& c, const std::string& p, std::string_view data,
                         const std::optional<std::string>& expected) {
    std::optional<std::string_view> exp;
    if (expected) exp = *expected;
    return h.db->WriteTracked(c, s->ID(), "t1", p, data, exp);
  };
  // canonical fails on a path that does not exist, and the workspace may not have been created
  // yet, so its parent is resolved and the last element added by hand.
  const std::string work = std::filesystem::canonical(std::filesystem::path(h.workdir).parent_path()).string() +
                           "/work";
  const std::string outside = h.dir.path() + "/outside";
  // The umask can only be read by setting it, so it is set to 0 here and put back at once. It is
  // needed for the expected file mode below.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (bool inside : {true, false}) {
    for (size_t i = 0; i < files.size(); i++) {
      SCOPED_TRACE(files[i].name + (inside ? " inside" : " outside"));
      std::string args = R"({"uid":1,"index":)" + std::to_string(i + 1);
      // Without a path the tool picks its default folder in the workspace, so the inside round
      // also covers that default.
      if (!inside) args += R"(,"path":")" + outside + "/" + files[i].name + "\"";
      size_t before = asked.size();
      tools::ToolOutput saved = call("email_attachment", args + "}");
      ASSERT_FALSE(saved.error) << saved.error.Message();
      std::string target = inside ? work + "/邮件附件/" + files[i].name : outside + "/" + files[i].name;
      EXPECT_TRUE(str::Contains(saved.text, " to " + target + " (")) << saved.text;
      ASSERT_EQ(asked.size(), before + 1) << "one approval per save";
      EXPECT_EQ(asked.back().Detail, target);
      EXPECT_EQ(asked.back().Reason, inside ? "" : "Saves the attachment outside the workspace");
      // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MiB of binary data; the
      // trace above names the file.
      EXPECT_TRUE(slurp(target) == files[i].data) << "the bytes differ";
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // A saved file gets ordinary permissions less the umask: with 0022 that is 0644, with 0077
      // it is 0600.
      EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    }
  }
  auto changes = h.db->Changes(Context::Background(), s->ID());
  ASSERT_TRUE(changes.ok());
  std::vector<std::string> tracked;
  for (const auto& c : *changes) tracked.push_back(c.Path);
  std::sort(tracked.begin(), tracked.end());
  // Ten files were saved but just the text shows up, once for each location, so being outside the
  // workspace does not stop tracking and being binary does.
  EXPECT_EQ(tracked, (std::vector<std::string>{outside + "/notes.txt", work + "/邮件附件/notes.txt"}));

  // A text saved over a binary file replaces it, untracked (it could not be
  // restored), and a declined save leaves the file as it was.
  tools::ToolOutput over =
      call("email_attachment", R"({"uid":1,"index":5,"path":"邮件附件/dot.png"})");
  ASSERT_FALSE(over.error) << over.error.Message();
  EXPECT_EQ(slurp(work + "/邮件附件/dot.png"), text);
  changes = h.db->Changes(Context::Background(), s->ID());
  ASSERT_TRUE(changes.ok());
  // Still the two changes from the loop: the overwrite of dot.png added none.
  EXPECT_EQ(changes->size(), 2u);
  approve = false;
  EXPECT_TRUE(call("email_attachment", R"({"uid":1,"index":1,"path":"邮件附件/noise.bin"})").error);
  EXPECT_TRUE(slurp(work + "/邮件附件/noise.bin") == noise);
  // Protected paths stay refused before anything is asked.
  size_t before = asked.size();
  // Makes ~ point into the test's own directory, so that neither the call nor the check for .ssh
  // touches the real home.
  env.Home = h.dir.path() + "/home";
  tools::ToolOutput ssh = call("email_attachment", R"({"uid":1,"index":2,"path":"~/.ssh/dot.png"})");
  ASSERT_TRUE(ssh.error);
  EXPECT_TRUE(str::HasPrefix(ssh.error.Message(), "Paths that hold credentials can't be accessed")) << ssh.error.Message();
  EXPECT_EQ(asked.size(), before);
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() + "/home/.ssh"));
}

// The limit counts the encoded part as the server reports it: a part of
// exactly that size is saved, one byte more is refused before anything is
// asked or written.
TEST_F(EmailTools, AttachmentSizeLimitToTheByte) {
  // The second value of each pair is what the body decodes to; atData is compared with the saved
  // file at the end.
  auto [atLimit, atData] = bodyOfSize(mail::kMaxAttachmentSize);
  auto [over, overData] = bodyOfSize(size_t(mail::kMaxAttachmentSize) + 1);
  ASSERT_TRUE(peers()->Seed(account, "INBOX", {withParts({{"limit.bin", atLimit}, {"over.bin", over}})}));
  open();
  auto read = call("email_read", R"({"uid":1})");
  ASSERT_FALSE(read.error) << read.error.Message();
  auto m = mail::Read(Context::Background(), account, "INBOX", 1, false);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->Attachments.size(), 2u);
  // Checks first that the server counts the parts as bodyOfSize planned. If it counted otherwise,
  // the two saves below would no longer test the limit itself.
  ASSERT_EQ(m->Attachments[0].Size, mail::kMaxAttachmentSize);
  ASSERT_EQ(m->Attachments[1].Size, mail::kMaxAttachmentSize + 1);

  tools::ToolOutput saved = call("email_attachment", R"({"uid":1,"index":1})");
  ASSERT_FALSE(saved.error) << saved.error.Message();
  EXPECT_TRUE(slurp(h.workdir + "/邮件附件/limit.bin") == atData);
  EXPECT_EQ(asked.size(), 1u);
  // One byte over the limit rounds to the same 25.0 MB, so both figures in the message look alike
  // although the part is refused.
  tools::ToolOutput refused = call("email_attachment", R"({"uid":1,"index":2})");
  EXPECT_EQ(refused.error.Message(),
            "Attachment over.bin is too large (about 25.0 MB); attachments over 25.0 MB aren't downloaded");
  // Still the one approval from the first save.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(h.workdir + "/邮件附件/over.bin"));
}

// A subject or display name of one unbroken run of 1000+ characters reaches
// the server in lines it accepts and reads back the same; a line break in
// the subject is not shown in the approval, as the header does not carry it.
TEST_F(EmailTools, LongSubjectsAndNamesAreSentFolded) {
  open();
  const std::string subject(1500, 'S');
  const std::string name(1000, 'N');
  size_t before = received();
  tools::ToolOutput sent = call("email_send", R"({"to":")" + name + R"( <long@x.test>","subject":")" + subject +
                                                  R"(","body":"b"})");
  ASSERT_FALSE(sent.error) << sent.error.Message();
  ASSERT_EQ(received(), before + 1);
  std::string raw = peers()->smtp->Messages().back();
  // The lines are measured without their CRLF, which is also how the mail format's limit of 998
  // characters is counted.
  size_t longest = 0;
  for (std::string_view line : str::Split(raw, "\r\n")) longest = std::max(longest, line.size());
  EXPECT_LE(longest, 998u);
  // The copy in Sent is read back to show that unfolding restores the subject and name without
  // added or lost characters. The account is new, so the one mail there is the one just sent.
  auto listed = mail::List(Context::Background(), account, mail::ListOptions{"Sent", false, "", {}, 1});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->items.size(), 1u);
  auto copy = mail::Read(Context::Background(), account, "Sent", listed->items[0].UID, false);
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  EXPECT_EQ(copy->Subject, subject);
  ASSERT_EQ(copy->To.size(), 1u);
  EXPECT_EQ(copy->To[0].Name, name);
  EXPECT_EQ(copy->To[0].Mailbox + "@" + copy->To[0].Host, "long@x.test");

  // The \r and \n are JSON escapes here, so the tool receives real line breaks. Each becomes one
  // space: two after "Line one" and one before "X". The Bcc text therefore stays part of the
  // subject and forms no header line.
  tools::ToolOutput crlf = call("email_send", R"({"to":"a@x.test","subject":"Line one\r\nBcc: evil@x.test\nX","body":"b"})");
  ASSERT_FALSE(crlf.error) << crlf.error.Message();
  const std::string& detail = asked.back().Detail;
  EXPECT_TRUE(str::Contains(detail, "Subject: Line one  Bcc: evil@x.test X\n")) << detail;
  EXPECT_FALSE(str::Contains(detail, "\r")) << detail;
  EXPECT_FALSE(str::Contains(detail, "\nBcc:")) << detail;
  EXPECT_EQ(crlf.text, "Sent: Line one  Bcc: evil@x.test X → a@x.test (saved to \"Sent\")");
  raw = peers()->smtp->Messages().back();
  EXPECT_TRUE(str::Contains(raw, "\r\nSubject: Line one  Bcc: evil@x.test X\r\n")) << raw.substr(0, 400);
  // The envelope decides who gets the mail, so it is checked apart from the headers.
  EXPECT_FALSE(str::Contains(peers()->smtp->Envelope(peers()->smtp->Messages().size() - 1), "evil"));
}

TEST_F(EmailTools, SendingAsksFirstAndBoundsAttachments) {
  open();
  EXPECT_EQ(call("email_send", R"({"to":" ","subject":"s"})").error.Message(), "Recipients (to) can't be empty");
  EXPECT_EQ(call("email_send", R"({"to":"a@x.test","subject":" ","body":""})").error.Message(),
            "Subject and body can't both be empty");
  // 20971520 is 20 * 1024 * 1024, exactly the limit. Together with one.bin the sum is one byte
  // over and refused, while exact.bin alone is sent further down.
  file("exact.bin", 20971520);
  file("one.bin", 1);
  std::filesystem::create_directories(h.workdir + "/folder");
  EXPECT_EQ(call("email_send", R"({"to":"a@x.test","subject":"s","attachments":["exact.bin","one.bin"]})").error.Message(),
            "Attachments add up to more than 20.0 MB; most mail servers won't send that");
  EXPECT_EQ(call("email_send", R"({"to":"a@x.test","subject":"s","attachments":["folder"]})").error.Message(),
            "Attachment folder is a folder; to send a whole folder, zip it first");
  // The recipient is invalid too, but the attachment error is the one reported: attachments are
  // checked before addresses.
  tools::ToolOutput missing = call("email_send", R"({"to":"not an address","subject":"s","attachments":["nope.bin"]})");
  EXPECT_TRUE(str::HasPrefix(missing.error.Message(), "Can't read attachment nope.bin: ")) << missing.error.Message();
  // to is split at commas and the pieces are trimmed, so the message names just the bad one.
  EXPECT_EQ(call("email_send", R"({"to":"a@x.test, bad one","subject":"s"})").error.Message(),
            "Invalid recipient address: \"bad one\"");
  EXPECT_TRUE(asked.empty()) << "nothing was asked before the checks passed";

  size_t before = received();
  approve = false;
  tools::ToolOutput declined = call("email_send", R"({"to":"a@x.test","subject":"Declined","body":"b"})");
  ASSERT_TRUE(declined.error);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "tool");
  EXPECT_EQ(asked[0].Title, "Send email");
  EXPECT_EQ(asked[0].Reason, "Once sent, an email can't be recalled: check the recipients, subject and body");
  EXPECT_EQ(received(), before);

  approve = true;
  // Covers several rules at once: the subject is trimmed, the empty attachment entry is skipped,
  // and the result lists to, cc and bcc in that order.
  tools::ToolOutput sent = call(
      "email_send", R"({"to":"a@x.test","cc":"c@x.test","bcc":"d@x.test","subject":" Hi ","body":"b","attachments":["exact.bin",""]})");
  ASSERT_FALSE(sent.error) << sent.error.Message();
  EXPECT_EQ(sent.text, "Sent: Hi → a@x.test, c@x.test, d@x.test (saved to \"Sent\")");
  EXPECT_TRUE(str::Contains(asked.back().Detail, "Attachment: " + std::filesystem::canonical(h.workdir).string() + "/exact.bin\n"));
  ASSERT_EQ(received(), before + 1);
  std::string raw = peers()->smtp->Messages().back();
  EXPECT_TRUE(str::Contains(raw, "filename=exact.bin")) << raw.substr(0, 600);
  // Base64 turns 3 bytes into 4 characters, so a mail that holds the whole file is larger than
  // 20971520 * 4 / 3 = 27962026 bytes.
  EXPECT_GT(raw.size(), 20971520u * 4 / 3);
}

TEST_F(EmailTools, RepliesInTheThread) {
  // The own address stands among the recipients so that reply_all has something to leave out.
  ASSERT_TRUE(peers()->Seed(account, "INBOX",
                            {"From: Ann <ann@x.test>\r\nTo: " + account.Address + ", Bob <bob@x.test>\r\nCc: carl@x.test\r\n"
                             "Subject: Plans\r\nMessage-ID: <orig@x.test>\r\nReferences: <root@x.test>\r\n\r\nShall we?\r\n"}));
  open();
  EXPECT_EQ(call("email_reply", R"({"uid":1,"body":" "})").error.Message(), "Reply body (body) can't be empty");
  tools::ToolOutput r = call("email_reply", R"({"uid":1,"body":"Yes.","reply_all":true,"cc":"x@x.test, y@x.test"})");
  ASSERT_FALSE(r.error) << r.error.Message();
  // The sender comes first, then the other To address, the original Cc and last the cc argument.
  // The own address is gone.
  EXPECT_EQ(r.text, "Sent: Re: Plans → Ann <ann@x.test>, Bob <bob@x.test>, carl@x.test, x@x.test, y@x.test (saved to \"Sent\")");
  EXPECT_EQ(asked.back().Title, "Reply to email");
  std::string raw = peers()->smtp->Messages().back();
  EXPECT_TRUE(str::Contains(raw, "\r\nIn-Reply-To: <orig@x.test>\r\n")) << raw;
  // The new References are the original's list followed by its Message-ID, which is how mail
  // programs keep a thread together.
  EXPECT_TRUE(str::Contains(raw, "\r\nReferences: <root@x.test> <orig@x.test>\r\n")) << raw;
  EXPECT_TRUE(str::Contains(raw, "> Shall we?")) << raw;
  // The cc string held two addresses; the second must be an envelope recipient of its own and not
  // just text in a header.
  EXPECT_TRUE(str::Contains(peers()->smtp->Envelope(peers()->smtp->Messages().size() - 1), "\"y@x.test\"")) ;
}

}  // namespace
}  // namespace norvel::agent

// The test has its own main because the mail servers' environment has to be registered before the
// tests run. GoogleTest takes ownership of it, so it must not be deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new norvel::mail::testing::PeersEnvironment());
  return RUN_ALL_TESTS();
}
