import { describe, expect, it } from 'vitest'
import { required, mobile, email, password } from '../src/validation.js'

describe('validation rules', () => {
  it.each([
    ['', false],
    [0, false],
    [false, false],
    [undefined, false],
    [null, false],
    ['x', true],
    [true, true],
    [1, true],
    ['0', true],
  ])('required(%j) is %j', (value, expected) => expect(required(value)).toBe(expected))

  it.each([
    ['13812345678', true],
    ['19912345678', true],
    ['12812345678', false],
    ['1381234567', false],
    ['138123456789', false],
    ['23812345678', false],
    ['1381234567a', false],
    [' 13812345678', false],
    ['', false],
  ])('mobile(%j) is %j', (value, expected) => expect(mobile(value)).toBe(expected))

  it.each([
    ['user@example.com', true],
    ['a_b-c@x-y.z', true],
    ['a@abc', true],
    ['a@ab', false],
    ['a.b@example.com', false],
    ['@example.com', false],
    ['a@.bc', false],
    ['a@b\nc', false],
    ['a@b c', true],
    ['user@example.com anything after', true],
    ['user@@example.com', false],
    ['', false],
  ])('email(%j) is %j', (value, expected) => expect(email(value)).toBe(expected))

  it.each([
    ['abcdef', false],
    ['123456', false],
    ['a1a1a1', true],
    ['abc12', false],
    ['abcdefghi123456789', true],
    ['abcdefghi1234567890', false],
    ['abc_123', false],
    ['abc 123', false],
    ['ABC123', true],
    ['密码abc123', false],
    ['', false],
  ])('password(%j) is %j', (value, expected) => expect(password(value)).toBe(expected))
})
