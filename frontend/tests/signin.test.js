import { describe, expect, it } from 'vitest'
import { googleSignInAddress, pageOrigin, serviceOrigin, wechatOptions } from '../src/services/signin.js'

describe('outside sign-ins', () => {
  it('builds the WeChat widget options with the encoded return address and the app id as state', () => {
    expect(wechatOptions('https://api.example/api/v1', '1024', 'wx123')).toEqual({
      self_redirect: true,
      id: 'login_container',
      appid: 'wx123',
      scope: 'snsapi_login',
      redirect_uri: 'https://api.example/api/v1/client/customer/login/weixin/iframe',
      state: '1024',
      style: 'white',
      fast_login: true,
      stylelite: 1,
    })
    expect(wechatOptions('https://api.example/a b', '1', 'w').redirect_uri).toBe('https://api.example/a%20b/client/customer/login/weixin/iframe')
  })

  it('builds the Google address with its fields in order', () => {
    expect(googleSignInAddress('https://api.example/api/v1', 'http://127.0.0.1:4000', 'cid.apps')).toBe(
      'https://accounts.google.com/o/oauth2/v2/auth' +
        '?scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile' +
        '&access_type=offline&include_granted_scopes=true&response_type=code' +
        '&state=http://127.0.0.1:4000' +
        '&redirect_uri=https%3A%2F%2Fapi.example%2Fapi%2Fv1%2Fclient%2Fcustomer%2Fgoogle%2Flogin%2Fiframe' +
        '&client_id=cid.apps',
    )
  })

  it.each([
    [{ protocol: 'http:', hostname: '127.0.0.1', port: '4000' }, 'http://127.0.0.1:4000'],
    [{ protocol: 'https:', hostname: 'app.example', port: '' }, 'https://app.example'],
  ])('the page origin of %j is %s', (location, origin) => expect(pageOrigin(location)).toBe(origin))

  it('takes the service origin from the API base', () => {
    expect(serviceOrigin('https://api.example:8443/api/v1')).toBe('https://api.example:8443')
  })
})
