/*
 * Pairs an English and a Chinese wording for each message and turns a pair into the string for one
 * language. A `Text` can only be built at compile time, so an incomplete pair stops the build and
 * never reaches a reader. Callers take a constant from `texts` and pass it to `say` with the
 * language, plus an argument where the wording has a "{}" gap. The constants hold words alone: a
 * limit they mention is plain text, to be kept in step by hand with the code that applies it.
 */
#pragma once
// Every text the service shows a user, in the page's two languages.
#include <string>
#include <string_view>

namespace kelvo::service {

struct Text {
  // Made only where the compiler sees both languages: a text missing one, or
  // whose languages do not both hold its "{}" (see the `say` below), does not build.
  consteval Text(std::string_view english, std::string_view chinese) : en(english), cn(chinese) {
    // A throw that is reached during compile-time evaluation is a compile error, so nothing is
    // thrown at run time. `Text{"Hello.", ""}` stops the build here.
    if (en.empty() || cn.empty()) throw "a text needs both languages";
    // Compares "has no gap" for the two languages: signInFirst gives true and true, mergesUnderWay
    // false and false, and both pass. A gap in one language alone gives true against false and
    // does not build. Only presence is compared, not how many gaps there are.
    if ((en.find("{}") == en.npos) != (cn.find("{}") == cn.npos)) throw "both languages of a text must hold its {}";
  }
  // The views own nothing. They point into the string literals given below, which live as long as
  // the program, so a `Text` can be copied freely.
  std::string_view en;
  std::string_view cn;
};

// "cn" picks Chinese; anything else English.
inline std::string say(const Text& text, std::string_view lang) { return std::string(lang == "cn" ? text.cn : text.en); }
// The same, with the text's "{}" standing for `argument` (a number, a size,
// another program's words).
inline std::string say(const Text& text, std::string_view lang, std::string_view argument) {
  // Works on its own copy, so the shared constant keeps its gap for the next call.
  std::string said = say(text, lang);
  // Fills the first "{}" only, and does not search the result again, so an argument that itself
  // holds "{}" appears as written. The 2 is the length of "{}". A text without a gap comes back
  // unchanged and the argument is dropped. The other way round, the two-argument `say` leaves a
  // visible "{}" in a text that has one.
  if (const auto at = said.find("{}"); at != std::string::npos) said.replace(at, 2, argument);
  return said;
}

namespace texts {
inline constexpr Text signInFirst{"Please sign in.", "请先登录。"};
// Differs from signInFirst in that the reader was signed in before, so the words explain why they
// are asked again.
inline constexpr Text signInAgain{"Your sign-in has ended; please sign in again.", "登录已过期，请重新登录。"};
// Names both halves together, so the words do not tell whether the account name exists.
inline constexpr Text wrongPassword{"Wrong account name or password.", "账号或密码错误。"};
inline constexpr Text nameAndPasswordNeeded{"Please enter your account name and password.", "请输入账号和密码。"};
inline constexpr Text badMobile{"Please enter a valid mobile number.", "请输入正确的手机号。"};
inline constexpr Text badEmail{"Please enter a valid e-mail address.", "请输入正确的邮箱地址。"};
inline constexpr Text badName{"Please enter a mobile number or an e-mail address.", "请输入手机号或邮箱地址。"};
// The range and the "one of each" rule stand in both languages; a changed rule needs both edited.
inline constexpr Text passwordRule{"The password must be 6 to 18 letters and digits, with at least one of each.",
                                   "密码须为6到18位字母和数字的组合。"};
// Only the English names the minute; the Chinese just says to try again later. A different waiting
// time would alter the English alone.
inline constexpr Text waitBeforeResend{"A code was sent less than a minute ago; please wait before asking again.",
                                       "验证码已发送，请稍后再试。"};
inline constexpr Text codeNotSent{"The code could not be sent; please try again later.", "验证码发送失败，请稍后再试。"};
inline constexpr Text wrongCode{"The code is wrong or has expired.", "验证码错误或已过期。"};
// Sends the reader to ask for a new code, which codesLocked cannot do because codes for that
// address are paused altogether.
inline constexpr Text tooManyTries{"Too many wrong codes; please ask for a new one.", "验证码错误次数过多，请重新获取。"};
inline constexpr Text codesLocked{"Too many wrong codes were entered for this address; codes for it are paused for a day.",
                                  "该账号验证码错误次数过多，24小时内无法获取或验证验证码。"};
// Concerns one address and ends with the day, while tooManyCodesFromClient concerns a whole
// network and ends after an hour. The advice on when to return differs, so the two cannot be
// swapped.
inline constexpr Text tooManyCodesToAddress{"Too many codes were sent to this address today; please try again tomorrow.",
                                            "今日发送到该账号的验证码过多，请明天再试。"};
inline constexpr Text tooManyCodesFromClient{"Too many codes were asked for from your network; please try again in an hour.",
                                             "您的网络获取验证码过于频繁，请一小时后再试。"};
inline constexpr Text tooManySignIns{"Too many failed sign-ins; please try again later.", "登录失败次数过多，请稍后再试。"};
inline constexpr Text tooManySignInStarts{"Too many sign-ins were started from your network; please try again later.",
                                          "您的网络发起登录过于频繁，请稍后再试。"};
inline constexpr Text nameTaken{"This account already exists; please sign in.", "该账号已注册，请直接登录。"};
inline constexpr Text acceptTerms{"Please accept the service agreement.", "请同意服务协议。"};
inline constexpr Text busy{"The service is busy; please try again.", "服务繁忙，请稍后再试。"};
inline constexpr Text noSuchJob{"There is no such job.", "任务不存在。"};
inline constexpr Text badJobId{"The job id is not valid.", "任务编号无效。"};
// The English spells out the accepted ranges and the Chinese only says the list parameters are
// invalid, so new bounds, such as a pageSize above 100, touch the English alone.
inline constexpr Text badPaging{"The list request is not valid: status must be a number, pageNo 1 or more, pageSize 1 to 100.",
                                "列表参数无效。"};
inline constexpr Text providerFailed{"Signing in through the provider failed; please try again.", "第三方登录失败，请重试。"};
inline constexpr Text providerStateWrong{"This sign-in link is not valid or has been used; please start again.",
                                         "登录链接无效或已使用，请重新开始。"};
inline constexpr Text wechatNotSetUp{"Signing in with WeChat is not set up on this service.", "本服务未开启微信登录。"};
inline constexpr Text googleNotSetUp{"Signing in with Google is not set up on this service.", "本服务未开启 Google 登录。"};
inline constexpr Text pageMayNotSignIn{"This page may not sign in with this service.", "此页面不能使用本服务登录。"};
inline constexpr Text linkNeeded{"Please enter a link.", "请输入链接。"};
// Says a minute in both languages, as tooManyMerges does, so the wording holds only while these
// limits are counted per minute.
inline constexpr Text tooManyParses{"You have parsed many links in the last minute; please wait a minute and try again.",
                                     "一分钟内解析次数过多，请稍后再试。"};
inline constexpr Text tooManyMerges{"You have asked for many downloads in the last minute; please wait a minute and try again.",
                                     "一分钟内请求下载次数过多，请稍后再试。"};
inline constexpr Text mergeCancelled{"The download was cancelled.", "下载已取消。"};
// The words fit a job that does not exist, one of another account and one already finished alike,
// so the reader is not told which it was.
inline constexpr Text noMergeToCancel{"No download of yours with this job and quality is being prepared.",
                                      "您没有正在准备的此任务与清晰度的下载。"};
inline constexpr Text destinationRefused{"This link leads to an address the service may not reach.",
                                         "该链接指向本服务不能访问的地址。"};
inline constexpr Text noWayOut{"The service cannot reach other sites right now; please try again later.",
                               "服务暂时无法访问外部网站，请稍后再试。"};
inline constexpr Text parsesUnderWay{"Other links of yours are still being read; please wait for them and try again.",
                                     "您还有链接正在解析，请稍候再试。"};
inline constexpr Text cannotParseYet{"This service cannot parse links yet.", "本服务暂不支持解析。"};
// Gives three possible causes in one sentence, so it stays true whichever of them stopped the
// reading.
inline constexpr Text linkUnreadable{
    "This link could not be read: the site gave no video, refused the request or could not be reached.",
    "无法读取此链接：网站没有提供视频、拒绝了请求或无法访问。"};
inline constexpr Text linkTooSlow{"Reading this link took too long. Please try again later.", "读取此链接超时，请稍后再试。"};
inline constexpr Text noDownloadableVideo{"No downloadable video was found at this link.", "此链接中没有可下载的视频。"};
inline constexpr Text noSuchOperation{"No such operation.", "没有此操作。"};
inline constexpr Text wrongMethod{"This operation does not take this kind of request.", "此操作不接受这种请求。"};
inline constexpr Text requestFailed{"The service could not complete this request; please try again.", "服务未能完成此请求，请重试。"};
inline constexpr Text stillGettingReady{"The service is still getting ready. Please try again in a moment.", "服务正在准备中，请稍后再试。"};
inline constexpr Text badParseData{"The parse result is not valid JSON.", "解析结果格式错误。"};
// 256 KiB is 262144 bytes. The figure is written in both languages, like the 8 KiB (8192 bytes) in
// linkTooLong.
inline constexpr Text parseDataTooLarge{"The parse result is too large to keep (at most 256 KiB).", "解析结果过大，无法保存（最多256 KiB）。"};
inline constexpr Text nestedTooDeeply{"The data is nested too deeply.", "数据嵌套层数过多。"};
inline constexpr Text notJson{"The data is not valid JSON.", "数据不是有效的 JSON。"};
inline constexpr Text linkTooLong{"The link is too long (at most 8 KiB).", "链接过长（最多8 KiB）。"};
// Asks for a new parse, as mergeLinkNotYours does, because a fresh link is what helps in both
// cases; trying the same link again would not.
inline constexpr Text mergeLinkExpired{"This download link has expired; please parse the video again.",
                                       "下载链接已过期，请重新解析视频。"};
inline constexpr Text mergeLinkNotYours{"This download link was made for another account; please parse the video again.",
                                        "该下载链接属于其他账号，请重新解析视频。"};

// Asking for a merge, and the merge link it carries.
inline constexpr Text mergeNamesNoJob{"The merge request names no job.", "下载请求缺少任务编号。"};
inline constexpr Text mergeNamesNoQuality{"The merge request names no quality.", "下载请求缺少清晰度。"};
inline constexpr Text serviceStopping{"The service is stopping; please try again shortly.", "服务正在停止，请稍后再试。"};
inline constexpr Text mergeQueueFull{"The service is busy; please try again in a few minutes.", "服务繁忙，请几分钟后再试。"};
// The gap takes a bare number: with "3" the English reads "You have 3 downloads being prepared
// already". The plural is fixed, so "1" would read wrongly in English, while the Chinese fits any
// number.
inline constexpr Text mergesUnderWay{"You have {} downloads being prepared already; please wait until one is ready.",
                                     "您已有 {} 个下载正在准备，请等其中一个完成后再试。"};
inline constexpr Text cannotQueueMerge{"The service cannot take the job right now. Please try again shortly.",
                                       "服务暂时无法接受此任务，请稍后再试。"};
inline constexpr Text mergeLinkNotBase64{"The merge link is damaged (its params are not base64).",
                                         "下载链接已损坏（参数不是 base64）。"};
// One layer further in than mergeLinkNotBase64: the params could be decoded, but what came out is
// not a JSON record.
inline constexpr Text mergeLinkNotRecord{"The merge link is damaged (its params are not a JSON record).",
                                         "下载链接已损坏（参数不是 JSON 记录）。"};
inline constexpr Text mergeLinkNotOurs{"This merge link was not made by this service.", "此下载链接不是本服务生成的。"};
inline constexpr Text mergeLinkNoStreams{"The merge link names no streams.", "下载链接中没有视频流。"};
inline constexpr Text mergeLinkNotWeb{"The merge link names streams that are not web addresses.",
                                      "下载链接中的视频流不是网址。"};
inline constexpr Text mergeLinkBadReferer{"The merge link names a referring page that is not valid.",
                                          "下载链接中的来源页面无效。"};
inline constexpr Text mergeLinkBadStreams{"The merge link names streams that are not valid.", "下载链接中的视频流无效。"};

// Why a merge already taken ended without its file. Said in English: a job
// outlives the request that asked for it, and keeps no language.
inline constexpr Text mergeInterrupted{"The video could not be prepared: the service was interrupted each time it tried.",
                                       "视频未能准备好：服务每次尝试时都被中断。"};
// The Chinese half is needed here even though these texts are said in English, because the `Text`
// constructor refuses an empty half.
inline constexpr Text noRoomForFile{"The service has no room for the file right now. Please try again later.",
                                    "服务暂时没有空间保存文件，请稍后再试。"};
inline constexpr Text sourceUnreachable{"The service cannot reach the video's source right now. Please try again later.",
                                        "服务暂时无法访问视频来源，请稍后再试。"};
inline constexpr Text streamsRefused{"The video could not be prepared: its streams lead to an address the service may not reach.",
                                     "视频未能准备好：其视频流指向本服务不能访问的地址。"};
// The gap takes FFmpeg's own words, which are not translated. With "exit code 1" the English ends
// in "(FFmpeg: exit code 1).".
inline constexpr Text streamsFailed{"The video could not be prepared: its streams could not be fetched or joined (FFmpeg: {}).",
                                    "视频未能准备好：无法获取或合并其视频流（FFmpeg：{}）。"};
inline constexpr Text fileNotStored{"The video was prepared but could not be stored. Please try again.",
                                    "视频已准备好但无法保存，请重试。"};
inline constexpr Text sourceStopped{"The video's source stopped sending data. Please try again later.",
                                    "视频来源停止发送数据，请稍后再试。"};
// The wording supplies no unit, so the argument must carry one: "2 hours" reads well, a bare "2"
// does not. It is placed unchanged in either language.
inline constexpr Text mergeTookTooLong{
    "The video took longer to prepare than the service allows ({}); a live or endless stream cannot be downloaded here.",
    "视频准备时间超过服务允许的时长（{}）；直播或无尽的流无法在此下载。"};
// Here the unit is part of the wording, so the argument is a bare number of MiB: "2048" gives
// "(2048 MiB)", while "2 GiB" would give "(2 GiB MiB)".
inline constexpr Text mergeTooLarge{"The video is larger than the service can prepare ({} MiB).",
                                    "视频超过服务能准备的大小（{} MiB）。"};

// Refusals written before a request is read, or instead of reading it.
inline constexpr Text bodyTooLarge{"The request body is larger than the service accepts (1 MiB).",
                                   "请求内容超过服务接受的大小（1 MiB）。"};
// States no figure, unlike bodyTooLarge, so the header limit can change without touching the
// words.
inline constexpr Text headersTooLarge{"The request's headers are larger than the service accepts.",
                                      "请求头超过服务接受的大小。"};
inline constexpr Text wrongHost{"This service answers only under its own loopback address.",
                                "本服务只在自己的本机地址下应答。"};
inline constexpr Text originRefused{"Pages from this origin may not use the service.", "此来源的页面不能使用本服务。"};
inline constexpr Text badQuery{"The address's query: {}.", "地址的查询参数有误：{}。"};
// The gap is shaped for one of the fragments below, said in the same language: brokenEscape gives
// "The request's form: a form field has a broken %-escape."
inline constexpr Text badForm{"The request's form: {}.", "请求的表单有误：{}。"};
// From here on the texts are fragments: the English starts in lower case and neither language ends
// in a full stop, because the sentence around them supplies both. A stop added here would show
// twice.
inline constexpr Text brokenEscape{"a form field has a broken %-escape", "表单字段的 % 转义不完整"};
inline constexpr Text noBoundary{"the multipart body names no boundary", "multipart 内容没有指明分隔符"};
inline constexpr Text noFirstBoundary{"the multipart body does not start with its boundary", "multipart 内容不以分隔符开头"};
inline constexpr Text boundaryWithoutLineEnd{"a multipart boundary is not followed by a line end",
                                             "multipart 分隔符后没有换行"};
// Tells of a body that was cut short, whereas noFirstBoundary tells of one that is wrong from its
// start.
inline constexpr Text noClosingBoundary{"the multipart body ends before its closing boundary",
                                        "multipart 内容在结束分隔符之前结束"};
inline constexpr Text partHeadersUnended{"a multipart part has no end to its headers", "multipart 部分的头没有结束"};
inline constexpr Text partHeaderWithoutColon{"a multipart part has a header without a colon", "multipart 部分的头缺少冒号"};
inline constexpr Text partNotFormData{"a multipart part is not form data", "multipart 部分不是表单数据"};
// For a name that is present but cannot be read; partWithoutName is for a part that gives none.
inline constexpr Text partNameBroken{"a multipart part has a broken name", "multipart 部分的名称无效"};
inline constexpr Text partWithoutName{"a multipart part has no field name", "multipart 部分没有字段名"};
}  // namespace texts

}  // namespace kelvo::service
