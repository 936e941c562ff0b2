"""Cart totals (US-101): subtotal, discount, shipping, tax, total, in cents."""

from dataclasses import dataclass, field
from datetime import date

from .discounts import DiscountCode, discount_cents
from .tax import line_tax

FREE_SHIPPING_FROM_CENTS = 75_00
STANDARD_SHIPPING_CENTS = 6_95


@dataclass
class Line:
    sku: str
    unit_cents: int
    quantity: int


@dataclass
class Cart:
    lines: list[Line] = field(default_factory=list)
    code: DiscountCode | None = None


@dataclass(frozen=True)
class Totals:
    subtotal_cents: int
    discount_cents: int
    shipping_cents: int
    tax_cents: int
    total_cents: int


def totals(cart: Cart, state: str, today: date) -> Totals:
    subtotal = sum(line.unit_cents * line.quantity for line in cart.lines)
    discount = discount_cents(cart.code, subtotal, today) if cart.code else 0
    shipping = 0 if subtotal >= FREE_SHIPPING_FROM_CENTS else STANDARD_SHIPPING_CENTS
    # Tax per line on the discounted share of each line (ADR-001), then summed.
    tax = 0
    for line in cart.lines:
        line_total = line.unit_cents * line.quantity
        share = line_total - (discount * line_total // subtotal if subtotal else 0)
        tax += line_tax(share, state)
    return Totals(subtotal, discount, shipping, tax, subtotal - discount + shipping + tax)
