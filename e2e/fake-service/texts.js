'use strict'
// The service's own messages, in the language the request asks for.
const TEXTS = {
  wrongPassword: { cn: '账号或密码错误', en: 'Wrong account name or password.' },
  unknownAccount: { cn: '账号不存在', en: 'No such account.' },
  wrongCode: { cn: '验证码错误', en: 'Wrong verification code.' },
  accountExists: { cn: '账号已存在', en: 'This account already exists.' },
  badAddress: { cn: '地址无效', en: 'Invalid address.' },
  noSuchJob: { cn: '任务不存在', en: 'No such job.' },
  cannotParse: { cn: '无法解析该链接', en: 'This link cannot be parsed.' },
}

// A POST carries the page's language as its last "lang" field; a GET in the query.
function languageOf(req) {
  const fromBody = (req.fields || []).filter(([name]) => name === 'lang').map(([, value]) => value)
  const lang = fromBody.length ? fromBody[fromBody.length - 1] : req.query.lang
  return lang === 'cn' ? 'cn' : 'en'
}

function text(req, key) {
  return TEXTS[key][languageOf(req)]
}

module.exports = { text, languageOf }
