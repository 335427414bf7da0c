import { describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount, flushPromises } from '@vue/test-utils'
import { Form } from 'vee-validate'
import FormInput from '../src/components/FormInput.vue'
import { registerRules } from '../src/validation.js'

registerRules()

const Screen = defineComponent({
  render: () => h(Form, null, () => h(FormInput, { name: 'email', rules: 'required|email', invalidText: 'Bad address' })),
})

// vee-validate settles its checks over a few ticks.
async function settled() {
  for (let i = 0; i < 5; i++) await flushPromises()
}

describe('a form field', () => {
  it.each([
    ['an empty field passed through', '', 'Bad address', true],
    ['a wrong address', 'nope', 'Bad address', true],
    ['a good address', 'a@b.cd', '', false],
  ])('is checked when left: %s', async (_, text, shown, invalid) => {
    const screen = mount(Screen, { attachTo: document.body })
    const input = screen.find('input')
    // A field passed through without typing gets no input event at all: only leaving it can check it.
    if (text) await input.setValue(text)
    await input.trigger('focus')
    await input.trigger('blur')
    await settled()
    expect(screen.find('.field-error').exists() ? screen.find('.field-error').text() : '').toBe(shown)
    expect(input.classes()).toContain(invalid ? 'is-invalid' : 'is-valid')
    screen.unmount()
  })
})
