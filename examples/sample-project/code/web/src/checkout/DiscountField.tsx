// Discount code entry (US-102). WI-1210: keep the input's key stable so mobile
// Safari does not drop focus while typing.
import { useState } from "react";
import { applyCode, Totals } from './api';

export function DiscountField(props: { orderNumber: string; onTotals: (t: Totals) => void }) {
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);

  async function submit(event: React.FormEvent) {
    event.preventDefault();
    try {
      props.onTotals(await applyCode(props.orderNumber, code));
      setError(null);
    } catch (e) {
      setError((e as Error).message);
    }
  }

  return (
    <form onSubmit={submit}>
      <input key="discount-code" value={code} onChange={(e) => setCode(e.target.value)} />
      <button type="submit">Apply</button>
      {error && <p role="alert">{error}</p>}
    </form>
  );
}
