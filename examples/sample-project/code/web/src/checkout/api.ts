// Thin client of the checkout service.
import { formatCents } from './format';

export interface Totals {
  subtotal_cents: number;
  discount_cents: number;
  shipping_cents: number;
  tax_cents: number;
  total_cents: number;
}

export async function fetchTotals(orderNumber: string): Promise<Totals> {
  const response = await fetch(`/api/orders/${encodeURIComponent(orderNumber)}/totals`);
  if (!response.ok) throw new Error(`totals failed: ${response.status}`);
  return response.json();
}

// US-102: the code is sent only on explicit submit (BUG-042).
export async function applyCode(orderNumber: string, code: string): Promise<Totals> {
  const response = await fetch(`/api/orders/${encodeURIComponent(orderNumber)}/discount`, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code }),
  });
  if (!response.ok) {
    const problem = await response.json();
    throw new Error(problem.message ?? `discount failed: ${response.status}`);
  }
  return response.json();
}

export function summaryLine(label: string, cents: number): string {
  return `${label}: ${formatCents(cents)}`;
}
