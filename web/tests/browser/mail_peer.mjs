// A Dovecot IMAP server on loopback for the mail settings: STARTTLS (the
// mail client's choice for a port other than 993) on a free port of
// 127.0.0.1, with a certificate from an authority made for the
// run, PLAIN passwords in a passwd file and maildirs. norvel trusts the
// authority through OpenSSL's SSL_CERT_FILE.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { until } from './harness.mjs'

// A port nothing listens on just now.
export async function freePort() {
  const server = net.createServer()
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const port = server.address().port
  await new Promise((r) => server.close(r))
  return port
}

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1')
    s.once('connect', () => {
      s.destroy()
      resolve(true)
    })
    s.once('error', () => resolve(false))
  })
}

function makeCerts(dir) {
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' })
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Norvel test CA')
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'key.pem', '-out', 'server.csr', '-subj', '/CN=127.0.0.1')
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n')
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2', '-out', 'cert.pem', '-extfile', 'ext.cnf')
  return join(dir, 'ca.pem')
}

// users: [address, password] pairs.
export async function startDovecot(users) {
  const dir = mkdtempSync(join(tmpdir(), 'norvel-dovecot-'))
  const caFile = makeCerts(dir)
  const root = process.getuid?.() === 0
  const [user, group] = root ? ['nobody', 'nogroup'] : [execFileSync('id', ['-un']).toString().trim(), execFileSync('id', ['-gn']).toString().trim()]
  const uid = Number(execFileSync('id', ['-u', user]).toString())
  const gid = Number(execFileSync('id', ['-g', user]).toString())
  writeFileSync(join(dir, 'passwd'), users.map(([u, p]) => `${u}:{PLAIN}${p}\n`).join(''))
  const port = await freePort()
  writeFileSync(
    join(dir, 'dovecot.conf'),
    [
      `base_dir = ${dir}/run`,
      `state_dir = ${dir}/state`,
      `log_path = ${dir}/dovecot.log`,
      'protocols = imap',
      'listen = 127.0.0.1',
      'ssl = yes',
      `ssl_cert = <${dir}/cert.pem`,
      `ssl_key = <${dir}/key.pem`,
      'disable_plaintext_auth = yes',
      'auth_mechanisms = plain login',
      'first_valid_uid = 1',
      `default_internal_user = ${user}`,
      `default_internal_group = ${group}`,
      `default_login_user = ${user}`,
      `passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u ${dir}/passwd\n}`,
      `userdb {\n  driver = static\n  args = uid=${uid} gid=${gid} home=${dir}/home/%u\n}`,
      'mail_location = maildir:~/Maildir',
      'namespace inbox {\n  inbox = yes\n}',
      `service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n    port = ${port}\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}`,
      'service anvil {\n  chroot =\n}',
      '',
    ].join('\n'),
  )
  for (const d of ['run', 'state', 'home']) execFileSync('mkdir', ['-p', join(dir, d)])
  if (root) execFileSync('chown', ['-R', `${user}:${group}`, dir])
  // imap-login refuses to run as root.
  const argv = ['/usr/sbin/dovecot', '-F', '-c', join(dir, 'dovecot.conf')]
  const child = root
    ? spawn('setpriv', [`--reuid=${user}`, `--regid=${group}`, '--clear-groups', ...argv], { stdio: 'ignore' })
    : spawn(argv[0], argv.slice(1), { stdio: 'ignore' })
  const exited = new Promise((r) => child.once('exit', r))
  try {
    await until(() => accepts(port), 'Dovecot', 30000)
  } catch (e) {
    let log = ''
    try {
      log = readFileSync(join(dir, 'dovecot.log'), 'utf8')
    } catch {}
    child.kill()
    throw new Error(`${e.message}\n${log}`)
  }
  return {
    port,
    caFile,
    async stop() {
      if (child.exitCode === null) {
        child.kill()
        await exited
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
