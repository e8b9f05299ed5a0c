import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import type { KeyboardEvent } from 'react';
import { edgeOption, placeList, stepOption } from './selectLogic';
import type { ListPlacement, SelectOption } from './selectLogic';

export interface SelectProps<V extends string> {
  value: V;
  options: readonly SelectOption<V>[];
  onChange: (value: V) => void;
  label: string;
  placeholder?: string;
  disabled?: boolean;
}

export function Select<V extends string>({ value, options, onChange, label, placeholder = '—', disabled = false }: SelectProps<V>) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const [placement, setPlacement] = useState<ListPlacement | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const listId = useId();
  const selectedIndex = options.findIndex((o) => o.value === value);
  const selected = selectedIndex >= 0 ? options[selectedIndex] : undefined;

  const place = useCallback(() => {
    const rect = buttonRef.current?.getBoundingClientRect();
    if (!rect) return;
    setPlacement(placeList(rect, options.length, { width: window.innerWidth, height: window.innerHeight }));
  }, [options.length]);

  useLayoutEffect(() => {
    if (!open) return undefined;
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    const onPress = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!buttonRef.current?.contains(t) && !listRef.current?.contains(t)) setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
      document.removeEventListener('mousedown', onPress);
    };
  }, [open, place]);

  useEffect(() => {
    if (open && active >= 0) listRef.current?.children[active]?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active]);

  const openAt = (index: number) => {
    setActive(index);
    setOpen(true);
  };

  const choose = (index: number) => {
    const option = options[index];
    if (!option || option.disabled) return;
    if (option.value !== value) onChange(option.value);
    setOpen(false);
    buttonRef.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (disabled) return;
    const current = selectedIndex >= 0 && !options[selectedIndex]?.disabled ? selectedIndex : -1;
    switch (e.key) {
      case 'ArrowDown':
      case 'ArrowUp': {
        e.preventDefault();
        const dir = e.key === 'ArrowDown' ? 1 : -1;
        if (!open) openAt(current >= 0 ? current : edgeOption(options, dir === 1 ? 'first' : 'last'));
        else setActive(stepOption(options, active, dir));
        break;
      }
      case 'Home':
      case 'End':
        e.preventDefault();
        if (!open) setOpen(true);
        setActive(edgeOption(options, e.key === 'Home' ? 'first' : 'last'));
        break;
      case 'Enter':
      case ' ':
        e.preventDefault();
        if (!open) openAt(current >= 0 ? current : edgeOption(options, 'first'));
        else choose(active);
        break;
      case 'Escape':
        if (open) {
          e.preventDefault();
          e.stopPropagation();
          setOpen(false);
        }
        break;
      case 'Tab':
        setOpen(false);
        break;
      default:
    }
  };

  return (
    <div className="select">
      <button
        ref={buttonRef}
        type="button"
        className="select-button"
        // named by its label and its value, so that the value is read with it
        aria-labelledby={`${listId}-name ${listId}-value`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openAt(selectedIndex >= 0 ? selectedIndex : edgeOption(options, 'first')))}
        onKeyDown={onKeyDown}
      >
        <span id={`${listId}-name`} hidden>
          {label}
        </span>
        <span id={`${listId}-value`} className="select-label">
          {selected ? selected.label : placeholder}
        </span>
        <span className="select-caret" aria-hidden="true">▾</span>
      </button>
      {open && placement && (
        <ul
          ref={listRef}
          id={listId}
          role="listbox"
          aria-label={label}
          className={`select-list${placement.above ? ' above' : ''}`}
          style={{ position: 'fixed', top: placement.top, left: placement.left, width: placement.width, maxHeight: placement.maxHeight }}
        >
          {options.map((o, i) => (
            <li
              key={o.value}
              role="option"
              aria-selected={o.value === value}
              aria-disabled={o.disabled || undefined}
              className={`select-option${i === active ? ' active' : ''}${o.disabled ? ' disabled' : ''}`}
              onMouseEnter={() => !o.disabled && setActive(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => choose(i)}
            >
              <span className="select-option-text">
                <span>{o.label}</span>
                {o.description && <small>{o.description}</small>}
              </span>
              {o.value === value && <span className="select-check" aria-hidden="true">✓</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
