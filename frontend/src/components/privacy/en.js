export default `
<p class="text-secondary">Last updated: 26 July 2024</p>
<h3>1. Parties and acceptance</h3>
<p>This agreement is made between you, the user, and the operator of the Zuva service ("we"). By registering for or using the service you accept these terms, together with the User Agreement and the Privacy Policy. If you do not agree, please do not use the service.</p>
<h3>2. Personal data we collect</h3>
<p>To register you and to sign you in we collect your phone number (or e-mail address) and the verification code that we send to it. We collect nothing else for this purpose and use these data only to provide the service.</p>
<h3>3. How we protect your data</h3>
<ul>
  <li>Your data are encrypted both in storage and in transit.</li>
  <li>We run regular security checks of our systems.</li>
  <li>A designated data-protection function is accountable for the handling of personal data.</li>
  <li>Staff who handle personal data are trained in data protection.</li>
  <li>Backups are kept in separate places.</li>
  <li>Should data leak or be lost, we act at once to contain it, inform the affected users and report to the authorities as the law requires.</li>
</ul>
<h3>4. Protection of minors</h3>
<p>Minors may use the service only with the consent and under the guidance of a parent or guardian. If we learn that a minor's data were collected without such consent, we delete them promptly. We use and disclose minors' data only as far as the law allows and as the service strictly needs.</p>
<h3>5. Termination of the service</h3>
<p>We may suspend or end the service, wholly or in part, with notice where possible. You may stop using the service and ask us to close your account at any time.</p>
<h3>6. Your obligations</h3>
<p>You use the service lawfully, respect the rights of the makers of the content you download, and use downloaded content for personal, non-commercial purposes only. You keep your account details to yourself.</p>
<h3>7. Liability and disclaimers</h3>
<p>The service is provided as it is. We are not liable for losses caused by content from third parties, by interruptions beyond our control, or by use of the service against these terms, except where the law says otherwise.</p>
<h3>8. Contact</h3>
<p>For questions about this agreement or your data, write to the operator through the feedback form of the Zuva web site; we answer within fifteen working days.</p>
`
