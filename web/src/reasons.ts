// Reasons that reach the page in the system's English: the operating
// system's error texts, which the shell passes on, and the transfer
// library's, which the kernel puts after its own words. A Chinese screen
// shows them in Chinese; the English ones are the table's (texts.ts).
interface Reason {
  pattern: RegExp
  text: string
  // The pattern's groups by the text's placeholder names; a group named
  // "reason" is itself a reason.
  groups?: string[]
}

const REASONS: Reason[] = [
  { pattern: /^No such file or directory$/, text: '文件或文件夹不存在' },
  { pattern: /^Not a directory$/, text: '路径中有一项不是文件夹' },
  { pattern: /^Is a directory$/, text: '这是一个文件夹' },
  { pattern: /^Permission denied$/, text: '没有权限' },
  { pattern: /^Operation not permitted$/, text: '不允许这项操作' },
  { pattern: /^File exists$/, text: '文件已存在' },
  { pattern: /^No space left on device$/, text: '磁盘空间不足' },
  { pattern: /^Read-only file system$/, text: '文件系统是只读的' },
  { pattern: /^Disk quota exceeded$/, text: '超出了磁盘配额' },
  { pattern: /^File name too long$/, text: '文件名太长' },
  { pattern: /^Too many open files$/, text: '打开的文件太多' },
  { pattern: /^Input\/output error$/, text: '读写设备时出错' },
  { pattern: /^Connection refused$/, text: '连接被拒绝' },
  { pattern: /^Connection reset by peer$/, text: '连接被对方重置' },
  { pattern: /^Network is unreachable$/, text: '网络不可达' },
  {
    pattern: /^Failed to connect to (\S+) port (\d+) after \d+ ms: (.+)$/,
    text: '连接 {host} 的端口 {port} 失败：{reason}',
    groups: ['host', 'port', 'reason'],
  },
  { pattern: /^Couldn't connect to server$/, text: '无法连接到服务器' },
  { pattern: /^Could not resolve host: (\S+)$/, text: '无法解析主机名 {host}', groups: ['host'] },
  { pattern: /^Couldn't resolve host name$/, text: '无法解析主机名' },
  { pattern: /^Connection timed out after \d+ milliseconds$/, text: '连接超时' },
  { pattern: /^Operation timed out after \d+ milliseconds with .*$/, text: '操作超时' },
  { pattern: /^Timeout was reached$/, text: '超时' },
  { pattern: /^SSL connect error$/, text: '安全连接失败' },
  { pattern: /^SSL peer certificate or SSH remote key was not OK$/, text: '服务器的证书无效' },
  { pattern: /^Failure when receiving data from the peer$/, text: '接收数据时出错' },
  { pattern: /^Failed sending data to the peer$/, text: '发送数据时出错' },
  { pattern: /^Server returned nothing \(no headers, no data\)$/, text: '服务器没有返回任何内容' },
]

// The Chinese of one reason, or null when the table has none.
export function chineseReason(text: string): string | null {
  for (const r of REASONS) {
    const m = r.pattern.exec(text)
    if (!m) continue
    let out = r.text
    ;(r.groups ?? []).forEach((name, i) => {
      const v = name === 'reason' ? (chineseReason(m[i + 1]) ?? m[i + 1]) : m[i + 1]
      out = out.replace(`{${name}}`, v)
    })
    return out
  }
  return null
}
