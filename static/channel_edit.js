// The live preview of a channel's message template: 250 ms after the last change to the subject
// or body template, the two templates are rendered against the sample alert by the server and
// the preview beside the form shows the result, or the reason the template will not render.
// A request that fails changes nothing; an answer that arrives after a newer one is ignored.
(function () {
  "use strict";

  const form = document.querySelector("[data-template-form]");
  if (!form) return;
  const subjectInput = form.querySelector('[name="subject_template"]');
  const bodyInput = form.querySelector('[name="body_template"]');
  const subjectOut = document.querySelector("[data-preview-subject]");
  const bodyOut = document.querySelector("[data-preview-body]");
  const errorOut = document.querySelector("[data-preview-error]");
  if (!subjectInput || !bodyInput || !subjectOut || !bodyOut || !errorOut) return;

  const DEBOUNCE_MS = 250;
  let timer = 0;
  let sent = 0; // requests sent so far; only the newest one's answer is shown

  async function refresh() {
    const seq = ++sent;
    let answer;
    try {
      const res = await fetch("/api/v1/notifications/preview", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify({ subject: subjectInput.value, body: bodyInput.value }),
      });
      if (!res.ok) return;
      answer = await res.json();
    } catch (e) {
      return;
    }
    if (seq !== sent || !answer) return;
    if (answer.ok === true) {
      subjectOut.textContent = answer.subject;
      bodyOut.textContent = answer.body;
      errorOut.textContent = "";
      errorOut.hidden = true;
    } else {
      errorOut.textContent = String(answer.error || "");
      errorOut.hidden = false;
    }
  }

  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(refresh, DEBOUNCE_MS);
  }

  subjectInput.addEventListener("input", schedule);
  bodyInput.addEventListener("input", schedule);
})();
