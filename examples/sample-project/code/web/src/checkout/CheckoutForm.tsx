// Guest checkout in three steps (US-103): contact, shipping, payment.
import { useState } from "react";
import { DiscountField } from './DiscountField.tsx';
import { fetchTotals, summaryLine, Totals } from './api';

type Step = "contact" | "shipping" | "payment";

export function CheckoutForm(props: { orderNumber: string }) {
  const [step, setStep] = useState<Step>("contact");
  const [totals, setTotals] = useState<Totals | null>(null);

  async function toPayment() {
    setTotals(await fetchTotals(props.orderNumber));
    setStep("payment");
  }

  return (
    <section>
      {step === "contact" && <button onClick={() => setStep("shipping")}>Continue</button>}
      {step === "shipping" && <button onClick={toPayment}>Continue to payment</button>}
      {step === "payment" && totals && (
        <>
          <DiscountField orderNumber={props.orderNumber} onTotals={setTotals} />
          <ul>
            <li>{summaryLine("Subtotal", totals.subtotal_cents)}</li>
            <li>{summaryLine("Discount", -totals.discount_cents)}</li>
            <li>{summaryLine("Shipping", totals.shipping_cents)}</li>
            <li>{summaryLine("Tax", totals.tax_cents)}</li>
            <li>{summaryLine("Total", totals.total_cents)}</li>
          </ul>
        </>
      )}
    </section>
  );
}
