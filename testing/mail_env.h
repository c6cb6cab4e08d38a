// Test support: the mail peers of one test program, started once by a
// global environment: a test authority and certificates, Dovecot, the SMTP
// sink and dnsmasq (with an empty dnsmasq that refuses every query), with
// the mail settings pointed at them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "mail/account.h"
#include "mail/settings.h"
#include "testing/mail_peers.h"

namespace norvel::mail::testing {

struct Peers {
  fake::TempDir root{"norvel-mailpeers"};
  std::string ip;        // Dovecot and the SMTP sink
  std::string fakeIP;    // fake servers on port 993
  std::string fakeIP2;
  std::unique_ptr<fake::Certs> certs;
  fake::Certs::Pair server, other, selfSigned;
  std::unique_ptr<fake::Dovecot> dovecot;
  std::unique_ptr<fake::SMTPSink> smtp;
  std::unique_ptr<fake::DNSServer> dns, emptyDNS;
  std::atomic<int> users{0};

  static constexpr int kUsers = 200;
  // A fresh Dovecot user (one of kUsers made at start) with the servers of the run ("imap.mail.test" and
  // "smtp.mail.test" on 993 and 465).
  Account NewAccount(const std::string& name = "u") {
    int n = ++users;
    EXPECT_LE(n, kUsers) << "raise kUsers";
    Account a;
    a.Address = "u" + std::to_string(n) + "@mail.test";
    a.Name = name;
    a.Username = a.Address;
    a.Password = "pw-" + std::to_string(n);
    a.IMAPHost = "imap.mail.test";
    a.IMAPPort = 993;
    a.SMTPHost = "smtp.mail.test";
    a.SMTPPort = 465;
    return a;
  }
  bool Seed(const Account& a, const std::string& folder, const std::vector<std::string>& messages,
            const std::vector<std::string>& flags = {}, bool create = false) {
    return dovecot->Seed(a.Address, a.Password, folder, messages, flags, create);
  }
  std::string Python(const Account& a, const std::string& body) {
    return dovecot->Python(a.Address, a.Password, body);
  }
  // The settings that point the client at the peers.
  Settings settings() const {
    Settings s;
    s.systemDNS = dns->address();
    s.fallbackDNS = dns->address();
    s.extraCAFile = certs->caFile();
    return s;
  }
};

inline Peers*& peers() {
  static Peers* p = nullptr;
  return p;
}

class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto* p = new Peers();
    peers() = p;
    // The daemons run as nobody and must reach their directories.
    std::filesystem::permissions(p->root.path(), std::filesystem::perms(0755));
    p->ip = fake::LoopbackIP();
    p->fakeIP = fake::LoopbackIP();
    p->fakeIP2 = fake::LoopbackIP();
    p->certs = std::make_unique<fake::Certs>(p->root.path());
    p->server = p->certs->Issue("server", {"DNS:imap.mail.test", "DNS:smtp.mail.test", "DNS:localhost",
                                           "DNS:smtp-mail.outlook.com", "IP:" + p->ip});
    p->other = p->certs->Issue("other", {"DNS:*.other.test"});
    p->selfSigned = p->certs->Issue("selfsigned", {"DNS:*.corp.test"}, true);
    std::string dv = p->root.path() + "/dovecot";
    std::vector<std::string> users;
    for (int i = 1; i <= Peers::kUsers; i++) users.push_back("u" + std::to_string(i) + "@mail.test:pw-" + std::to_string(i));
    p->dovecot = std::make_unique<fake::Dovecot>(dv, p->server, p->ip, users);
    p->dovecot->setCAFile(p->certs->caFile());
    ASSERT_TRUE(p->dovecot->ok()) << "Dovecot did not start (needs dovecot-imapd and root for port 993): "
                                  << p->dovecot->error();
    p->smtp = std::make_unique<fake::SMTPSink>(p->root.path() + "/smtp", p->server, p->ip, "*", "");
    ASSERT_TRUE(p->smtp->ok()) << "the SMTP sink did not start (needs python3-aiosmtpd and port 465)";
    std::string h = "--host-record=";
    p->dns = std::make_unique<fake::DNSServer>(
        p->root.path(), p->ip,
        std::vector<std::string>{
            h + "imap.mail.test," + p->ip, h + "smtp.mail.test," + p->ip, h + "smtp-mail.outlook.com," + p->ip,
            // Discovery: a domain whose two names are aliases into a host.
            h + "imap.hosted.test," + p->ip, h + "smtp.hosted.test," + p->ip,
            "--cname=imap.cn.test,imap.hosted.test", "--cname=smtp.cn.test,smtp.hosted.test",
            // Only the IMAP name is an alias: discovery goes on to MX.
            "--cname=imap.half.test,imap.hosted.test", "--mx-host=half.test,MXW.MXHICHINA.COM.,5",
            "--mx-host=lark-co.test,mx1.example.net,1", "--mx-host=lark-co.test,feishu.cn,10",
            "--cname=imap.late.test,imap.hosted.test", "--cname=smtp.late.test,smtp.hosted.test",
            "--mx-host=fallback.test,mx.zoho.com.cn,10",
            // Certificate retries.
            h + "imap.other.test," + p->fakeIP, "--cname=imap.alias.test,imap.other.test",
            h + "imap.plain.test," + p->fakeIP, h + "imap.corp.test," + p->fakeIP2});
    ASSERT_TRUE(p->dns->ok()) << "dnsmasq did not start (needs dnsmasq-base and root for port 53)";
    fake::TempDir* emptyDir = new fake::TempDir("norvel-dns-empty");
    emptyDir_.reset(emptyDir);
    p->emptyDNS = std::make_unique<fake::DNSServer>(emptyDir->path(), fake::LoopbackIP(),
                                                   std::vector<std::string>{});
    ASSERT_TRUE(p->emptyDNS->ok());
    SetSettings(p->settings());
  }
  void TearDown() override {
    delete peers();
    peers() = nullptr;
    emptyDir_.reset();
  }

 private:
  std::unique_ptr<fake::TempDir> emptyDir_;
};

}  // namespace norvel::mail::testing
