'use strict'
// The service's own messages, word for word as the real service sends them, in
// the language the request asks for. tests/fake-contract.test.js sends the
// same requests to both services and fails when a text here differs.
const TEXTS = {
  signInFirst: { en: 'Please sign in.', cn: '请先登录。' },
  signInAgain: { en: 'Your sign-in has ended; please sign in again.', cn: '登录已过期，请重新登录。' },
  wrongPassword: { en: 'Wrong account name or password.', cn: '账号或密码错误。' },
  nameAndPasswordNeeded: { en: 'Please enter your account name and password.', cn: '请输入账号和密码。' },
  badMobile: { en: 'Please enter a valid mobile number.', cn: '请输入正确的手机号。' },
  badEmail: { en: 'Please enter a valid e-mail address.', cn: '请输入正确的邮箱地址。' },
  badName: { en: 'Please enter a mobile number or an e-mail address.', cn: '请输入手机号或邮箱地址。' },
  passwordRule: {
    en: 'The password must be 6 to 18 letters and digits, with at least one of each.',
    cn: '密码须为6到18位字母和数字的组合。',
  },
  wrongCode: { en: 'The code is wrong or has expired.', cn: '验证码错误或已过期。' },
  nameTaken: { en: 'This account already exists; please sign in.', cn: '该账号已注册，请直接登录。' },
  acceptTerms: { en: 'Please accept the service agreement.', cn: '请同意服务协议。' },
  noSuchJob: { en: 'There is no such job.', cn: '任务不存在。' },
  badJobId: { en: 'The job id is not valid.', cn: '任务编号无效。' },
  badPaging: {
    en: 'The list request is not valid: status must be a number, pageNo 1 or more, pageSize 1 to 100.',
    cn: '列表参数无效。',
  },
  linkNeeded: { en: 'Please enter a link.', cn: '请输入链接。' },
  badParseData: { en: 'The parse result is not valid JSON.', cn: '解析结果格式错误。' },
  // What a parse answers when its yt-dlp reads nothing at the link.
  linkUnreadable: {
    en: 'This link could not be read: the site gave no video, refused the request or could not be reached.',
    cn: '无法读取此链接：网站没有提供视频、拒绝了请求或无法访问。',
  },
  noSuchOperation: { en: 'No such operation.', cn: '没有此操作。' },
}

// The page's language: the first "lang" field of a POST, else the query's.
function languageOf(req) {
  const fromBody = (req.fields || []).find(([name]) => name === 'lang')
  const lang = fromBody ? fromBody[1] : req.query.lang
  return lang === 'cn' ? 'cn' : 'en'
}

function text(req, key) {
  return TEXTS[key][languageOf(req)]
}

module.exports = { text, languageOf }
